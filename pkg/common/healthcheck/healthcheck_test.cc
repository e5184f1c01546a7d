/*
 * Exercises the health endpoint over real TLS connections on loopback: methods, a custom handler,
 * ending by the stop signal, and failed starts. Call makes the client side and checks the server's
 * certificate against the fixture's CA, so an answer also shows that the handshake worked. The
 * tests of the stop signal run StartServeTLS on its own thread, because it blocks while serving,
 * and take its result through a OneShot.
 */
#include "pkg/common/healthcheck/healthcheck.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

#include "pkg/common/concurrency/one_shot.h"
#include "test/support/http/client.h"
#include "test/support/keys/environment.h"
#include "test/support/keys/keys.h"

namespace taskweave::common::healthcheck {
namespace {

namespace keys = taskweave::test::support::keys;
namespace testhttp = taskweave::test::support::http;
using namespace std::chrono_literals;

// Null until the environment registered below has set it up, so it may be read inside test bodies
// but not by static initializers.
const keys::Fixture* fixture = nullptr;

// Key files (work keys, certificates) in force before any key is loaded.
const auto* const env =
    ::testing::AddGlobalTestEnvironment(new keys::FixtureEnvironment("healthcheck_test", &fixture));

// One HTTPS request that verifies the server against the fixture's CA; status and body, or
// nullopt when no connection could be made.
std::optional<std::pair<int, std::string>> Call(uint16_t port, std::string_view method) {
  testhttp::TlsOptions tls;
  tls.caFile = fixture->certs.caCert;
  auto r = testhttp::Fetch(port, method, "/healthz", {}, {{"Host", "localhost"}}, &tls);
  if (!r) return std::nullopt;
  return std::make_pair(r->status, r->body);
}

TEST(HealthServer, GetOverTlsAnswers200EmptyAndOtherMethods405) {
  Options options;
  // Port 0 lets the system pick a free port; Port() then tells which one was bound.
  options.port = 0;
  auto server = HealthServer::Start("127.0.0.1", fixture->certs.serverCert,
                                    fixture->certs.serverKeyValue, nullptr, options);
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  uint16_t port = (*server)->Port();
  struct Case {
    const char* method;
    int status;
  };
  for (const Case& c : {Case{"GET", 200}, Case{"POST", 405}, Case{"DELETE", 405}}) {
    auto r = Call(port, c.method);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->first, c.status);
    EXPECT_EQ(r->second, "");
  }
  (*server)->Stop();
}

TEST(HealthServer, CustomHandler) {
  Options options;
  options.port = 0;
  auto server = HealthServer::Start(
      "127.0.0.1", fixture->certs.serverCert, fixture->certs.serverKeyValue,
      [](const httpserver::Request&, httpserver::Response& r) {
        r.status = 503;
        r.body = "draining";
      },
      options);
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  auto r = Call((*server)->Port(), "GET");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, std::make_pair(503, std::string("draining")));
}

TEST(StartServeTLS, ServesUntilTheStopSignal) {
  concurrency::StopSignal stop;
  Options options;
  // StartServeTLS hands out no server to ask for its port, so a free one has to be chosen
  // beforehand instead of 0.
  options.port = testhttp::FreePort();
  options.stop = stop;
  concurrency::OneShot<Status> done;
  std::thread serve([&] {
    done.Set(StartServeTLS("127.0.0.1", fixture->certs.serverCert, fixture->certs.serverKeyValue,
                           nullptr, options));
  });
  // Wait until it answers (the listen happens on the serving thread).
  std::optional<std::pair<int, std::string>> r;
  // Call gives nullopt while nothing listens yet, so it is simply repeated; a start that failed
  // sets `done` and ends the loop before the 10 s are over.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       !r && !done.Ready() && std::chrono::steady_clock::now() < deadline;) {
    r = Call(options.port, "GET");
  }
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, 200);
  stop.Stop();
  auto result = done.WaitFor(10s);
  serve.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
}

// Closing the stop signal does not wait for the server's drain: that runs on the serving task.
// A request in flight holds the drain; the stop itself returns at once.
TEST(StartServeTLS, StopSignalIsNotHeldByTheDrain) {
  concurrency::StopSignal stop;
  concurrency::OneShot<bool> inHandler;
  concurrency::StopSignal release;
  Options options;
  options.port = testhttp::FreePort();
  options.stop = stop;
  concurrency::OneShot<Status> done;
  std::thread serve([&] {
    done.Set(StartServeTLS(
        "127.0.0.1", fixture->certs.serverCert, fixture->certs.serverKeyValue,
        [&](const httpserver::Request&, httpserver::Response&) {
          // Reports that the request has arrived, then holds it until the test lets go, or for 10
          // s at most so that a failed test still ends.
          inHandler.Set(true);
          release.WaitFor(10s);
        },
        options));
  });
  std::optional<std::pair<int, std::string>> r;
  // The request needs a thread of its own: Call returns only after the handler has been released.
  std::thread client([&] {
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         !r && !done.Ready() && std::chrono::steady_clock::now() < deadline;) {
      r = Call(options.port, "GET");
    }
  });
  ASSERT_TRUE(inHandler.WaitFor(10s));
  const auto before = std::chrono::steady_clock::now();
  stop.Stop();
  // One second is far below the 5 s of kStopDrain, so a Stop() that waited for the drain would be
  // noticed.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_FALSE(done.Ready());  // draining the request in flight
  release.Stop();
  // `r` is written by the client thread without a lock; it may be read only after this join.
  client.join();
  auto result = done.WaitFor(10s);
  serve.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, 200);
}

TEST(StartServeTLS, FailuresAreReturned) {
  struct Case {
    const char* name;
    std::string keyFile;
    bool portTaken;
  };
  // Each case spoils one thing: the key for the first two, the port for the last, which uses the
  // same key value as the successful tests.
  const Case cases[] = {
      {"key file that does not decrypt", fixture->certs.serverKey, false},
      {"missing key file", "/nonexistent/key", false},
      {"port in use", fixture->certs.serverKeyValue, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testhttp::PortHolder holder;
    Options options;
    options.port = c.portTaken ? holder.Port() : testhttp::FreePort();
    Status st = StartServeTLS("127.0.0.1", fixture->certs.serverCert, c.keyFile, nullptr, options);
    EXPECT_FALSE(st.has_value());
  }
}

}  // namespace
}  // namespace taskweave::common::healthcheck
