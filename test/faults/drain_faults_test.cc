// The frontend's drain at SIGTERM on the platform that scripts/local.sh starts: with calls of a
// slow function in flight, some of them from slow clients whose requests are still arriving,
// the frontend exits with status 0 only after every call it accepted has its HTTP answer (the
// function's own, as these calls end well within the drain's bound).
// The trial repeats on the same platform, the frontend started again as local.sh started it,
// with the signal at different points of the calls.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test/faults/fault_platform.h"
#include "test/support/http/client.h"
#include "test/support/wait/scale.h"

namespace faults::drain {
namespace {

namespace http = taskweave::test::support::http;
using taskweave::Fail;
using taskweave::Result;
using taskweave::Status;

constexpr int kCalls = 16;
constexpr int kDelayMs = 2000;  // the function's time per call
// How long after the signal a slow client sends the rest of its request.
constexpr auto kSlowRest = 1500ms;
// When SIGTERM comes, after the calls were sent: mid-call, at once (requests still on their way
// to the handlers), just before their end.
constexpr std::chrono::milliseconds kSignalAt[] = {1000ms, 0ms, 1800ms};

class FrontendDrain : public FaultPlatform {
 protected:
  FrontendDrain()
      : FaultPlatform("twdrain", TW_SOURCE_DIR, TW_BIN_DIR, "COLD_START=bus NO_INVOKE_LIMITS=1") {}

  // Whether the bus's route record of the frontend's stream has gone within the limit.
  bool BusDroppedFrontend(std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      auto keys = taskweave::test::support::process::Shell(
          "ETCDCTL_API=3 etcdctl --endpoints=" + etcd_ + " get --keys-only --prefix /zd/instance/");
      if (keys.status == 0 && keys.output.find("/frontend-") == std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Calls the function until it answers; false when it did not within the limit.
  bool Warm(const std::string& function, std::chrono::seconds limit, std::string& last) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      auto r = http::Fetch(frontendPort_, "POST", InvokeTarget(function), "warm");
      if (r && r->status == 200 && r->body == "warm") return true;
      last = r ? std::to_string(r->status) + " " + r->body : r.error().Text();
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
};

TEST_F(FrontendDrain, CallsInFlightAtSigtermAreAllAnswered) {
  auto up = Up();
  ASSERT_EQ(up.status, 0) << up.output;
  ASSERT_NE(frontendPort_, 0) << up.output;
  const fs::path code = Code("drain", "echo", "--result-delay-ms=" + std::to_string(kDelayMs));
  int trial = 0;
  for (const auto signalAt : kSignalAt) {
    SCOPED_TRACE("SIGTERM " + std::to_string(signalAt.count()) + " ms into the calls");
    // A function of its own per trial, whose one instance takes every call at once: the leases
    // that the ended frontend held stay with the faas scheduler until they expire.
    const std::string function = "0-svc-drain" + std::to_string(trial++);
    PutFunction({function, code, 10, 1, kCalls});
    std::string last;
    ASSERT_TRUE(Warm(function, 30s, last)) << last;
    const Launch launch = Capture(Pid("frontend"));

    // Each call on a connection of its own, its request written before the signal.
    std::vector<std::unique_ptr<http::Client>> clients;
    for (int i = 0; i < kCalls; ++i) {
      auto c = http::Client::Dial(frontendPort_, nullptr, 15s);
      ASSERT_TRUE(c) << c.error().Text();
      clients.push_back(std::move(*c));
    }
    // Accepted by the frontend before anything is sent (a connection still in the listener's
    // queue when the drain closes it is refused, which is not the case tried here).
    std::this_thread::sleep_for(200ms);
    // Every other call is a slow client's: its request began before the signal and ends well
    // after it, later than the other calls end.
    std::vector<std::string> bodies(kCalls), rests(kCalls);
    for (int i = 0; i < kCalls; ++i) {
      bodies[i] = "call " + std::to_string(i);
      const std::string head = "POST " + InvokeTarget(function) + " HTTP/1.1\r\n";
      const std::string rest =
          "Host: 127.0.0.1\r\nContent-Length: " + std::to_string(bodies[i].size()) + "\r\n\r\n" +
          bodies[i];
      if (i % 2 == 1) rests[i] = rest;
      ASSERT_TRUE(clients[i]->Write(i % 2 == 1 ? head : head + rest));
    }
    const auto sent = Clock::now();
    std::vector<Result<http::Reply>> replies(kCalls, Fail("not read"));
    std::vector<std::thread> readers;
    for (int i = 0; i < kCalls; ++i) {
      readers.emplace_back([&, i] {
        if (!rests[i].empty()) {
          std::this_thread::sleep_until(sent + signalAt + kSlowRest);
          if (Status st = clients[i]->Write(rests[i]); !st) {
            replies[i] = Fail(st.error());
            return;
          }
        }
        replies[i] = clients[i]->ReadReply();
      });
    }
    std::this_thread::sleep_until(sent + signalAt);
    ASSERT_EQ(::kill(Pid("frontend"), SIGTERM), 0);
    const int status = WaitStatus("frontend", 15s);
    const double exited = std::chrono::duration<double>(Clock::now() - sent).count();
    for (auto& t : readers) t.join();

    int ok = 0, errors = 0, unanswered = 0;
    for (int i = 0; i < kCalls; ++i) {
      if (!replies[i]) {
        ++unanswered;
        ADD_FAILURE() << "call " << i << " got no answer: " << replies[i].error().Text();
      } else if (replies[i]->status == 200 && replies[i]->body == bodies[i]) {
        ++ok;
      } else {
        ++errors;
        ADD_FAILURE() << "call " << i << ": " << replies[i]->status << " " << replies[i]->body;
      }
    }
    std::printf(
        "drain, SIGTERM at %4lld ms: calls %d ok %d errors %d unanswered %d; "
        "frontend exit status %d after %.2fs\n",
        static_cast<long long>(signalAt.count()), kCalls, ok, errors, unanswered, status, exited);
    std::fflush(stdout);
    EXPECT_EQ(status, 0);
    // Nothing holds the exit past the calls' end.
    EXPECT_LT(exited, std::chrono::duration<double>(signalAt + kSlowRest).count() +
                          kDelayMs / 1000.0 + 2 * taskweave::test::support::TimeScale());
    // Refused once it is gone.
    EXPECT_FALSE(http::Fetch(frontendPort_, "GET", "/healthz"));
    // The bus opens its stream to the new frontend only once it has dropped the old one.
    ASSERT_TRUE(BusDroppedFrontend(30s)) << "the bus still routes to the frontend that ended";
    Relaunch("frontend", launch);
  }
}

}  // namespace
}  // namespace faults::drain
