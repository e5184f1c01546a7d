// The frontend module's parts started and stopped in one process, twenty times over, on the
// shared etcd: each round serves, and after each stop every thread it started has ended and its
// ports refuse.
#include "cmd/frontend/process/frontend.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "pkg/frontend-invoke/frontend/invoke.h"
#include "pkg/frontend-invoke/future/future.h"
#include "pkg/frontend-invoke/notifybus/notifybus.h"
#include "test/support/etcd/etcd_server.h"
#include "test/support/fakebus/fake_bus.h"
#include "test/support/http/client.h"
#include "test/support/process/process.h"
#include "test/support/wait/eventually.h"
#include "test/support/wait/scale.h"

namespace taskweave::cmd::frontend::process {
namespace {

namespace fs = std::filesystem;
namespace http = taskweave::test::support::http;
using namespace std::chrono_literals;

// Whether the process is back to at most `limit` threads within a few seconds. The gRPC runtime
// grows and shrinks a pool of its own, whose threads end on their own time, with no event to
// wait for; a thread the module leaks would stay.
bool BackTo(std::size_t limit) {
  for (int i = 0; i < 500; ++i) {
    if (test::support::process::ThreadCount() <= limit) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The names of the process's threads, for a failure's message.
std::string ThreadNames() {
  std::string names;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    std::getline(in, name);
    names += name + " ";
  }
  return names;
}

class FrontendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("frontend-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "logs");
    std::ofstream(dir_ / "log.json")
        << R"({"filepath":")" << (dir_ / "logs").string() << R"(","level":"INFO"})";
    port_ = http::FreePort();
    grpcPort_ = http::FreePort();
    http2Port_ = http::FreePort();
    ::setenv("POD_IP", "127.0.0.1", 1);
    ::setenv("NODE_ID", "node-1", 1);
    std::ofstream(dir_ / "config.json")
        << R"({"runtime":{"host":"127.0.0.1","port":")" << port_ << R"(","grpcport":")" << grpcPort_
        << R"(","http2port":")" << http2Port_ << R"("},"etcd":{"servers":[")"
        << test::support::etcd::SharedEtcd().Endpoint()
        << R"("]},"http":{"maxRequestBodySize":1},"slaQuota":100})";
  }
  void TearDown() override {
    ::unsetenv("NODE_ID");
    ::unsetenv("POD_IP");
    fs::remove_all(dir_);
  }

  // One start, a request to the API and to the invocation route, a stop.
  void Round() {
    Frontend f({(dir_ / "config.json").string(), (dir_ / "log.json").string()});
    const auto st = f.Start();
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_NE(frontend_invoke::notifybus::Get(), nullptr);
    EXPECT_NE(frontend_invoke::frontend::ProcessInvokeDeps().stream, nullptr);
    auto health = http::Fetch(port_, "GET", "/healthz");
    EXPECT_TRUE(health && health->status == 200) << (health ? health->body : "");
    // A name that is no function's URN: answered by the road itself, not kept for an exit.
    auto invoke =
        http::Fetch(port_, "POST", "/serverless/v1/functions/nothing/invocations", "{}", {});
    ASSERT_TRUE(invoke) << invoke.error().Text();
    EXPECT_EQ(invoke->status, 400) << invoke->body;
    // An earlier round's graceful exit is not this one's.
    auto trigger = http::Fetch(port_, "GET", "/service/app1/orders");
    ASSERT_TRUE(trigger) << trigger.error().Text();
    EXPECT_EQ(trigger->body.find("exiting"), std::string::npos) << trigger->body;
    f.Stop(1s);
    // The views of its parts are empty.
    EXPECT_EQ(frontend_invoke::notifybus::Get(), nullptr);
    EXPECT_EQ(frontend_invoke::frontend::ProcessInvokeDeps().stream, nullptr);
    EXPECT_EQ(frontend_invoke::frontend::ProcessInvokeDeps().config, nullptr);
  }

  fs::path dir_;
  uint16_t port_ = 0, grpcPort_ = 0, http2Port_ = 0;
};

TEST_F(FrontendTest, TwentyStartsAndStopsLeaveNoThreadNorPort) {
  // The first round also starts what lives as long as the process (the gRPC runtime's threads,
  // the logger's writer, the shared executor and timer service).
  Round();
  const std::size_t threads = test::support::process::ThreadCount();
  for (int i = 0; i < 20 && !HasFailure(); ++i) {
    Round();
    EXPECT_TRUE(BackTo(threads)) << "round " << i << ": " << test::support::process::ThreadCount()
                                 << " threads, " << threads << " before: " << ThreadNames();
    for (uint16_t port : {port_, grpcPort_, http2Port_})
      EXPECT_FALSE(http::Client::Dial(port, nullptr, 200ms)) << "round " << i << ", port " << port;
  }
}

// The bus of the node goes away for good while the frontend runs: the end of its stream starts a
// reconnection that retries for as long as the notifier runs, on the thread of the stream. The
// stop ends those retries before it waits for the gRPC server's threads.
TEST_F(FrontendTest, StopsWhileItsStreamRetriesAGoneBus) {
  auto bus = test::support::fakebus::FakeBus::Start();
  ASSERT_TRUE(bus) << bus.error().Text();
  auto& etcd = test::support::etcd::SharedEtcd();
  const std::string key =
      "/zd/workers/business/vqk/tenant/0/function/function-task/version/$latest/az/node-1";
  ASSERT_TRUE(etcd.Etcdctl({"put", key,
                            R"({"nodeName":"node-1","nodeIP":"127.0.0.1","grpcPort":")" +
                                std::to_string((*bus)->Port()) + R"("})"}));
  Frontend f({(dir_ / "config.json").string(), (dir_ / "log.json").string()});
  const auto st = f.Start();
  ASSERT_TRUE(st) << st.error().Text();
  // Whether the frontend's log shows `line` within the (scaled) bound.
  auto logged = [&](std::string_view line) {
    return test::support::Eventually(
        [&] {
          for (const auto& e : fs::directory_iterator(dir_ / "logs")) {
            std::ifstream in(e.path());
            const std::string text((std::istreambuf_iterator<char>(in)), {});
            if (text.find(line) != std::string::npos) return true;
          }
          return false;
        },
        test::support::Scaled(10s), 10ms);
  };
  // The bus counts its stream as open when it starts the call; the frontend accepts it only
  // while the bus is registered, so the key goes once the frontend serves the stream.
  const bool streamed = (*bus)->WaitStreams(1) && logged("received an stream from");
  (void)etcd.Etcdctl({"del", key});
  ASSERT_TRUE(streamed) << "the bus never opened its stream";
  bus->reset();  // its stream ends; the frontend's reconnection meets a closed port
  ASSERT_TRUE(logged("fail to notify to connect")) << "no reconnection was tried";

  auto stopped = std::async(std::launch::async, [&f] { f.Stop(1s); });
  const bool ended = stopped.wait_for(test::support::Scaled(10s)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the stop waited on the stream's reconnection";
  if (!ended) {
    // Ends the retries from outside, so that the failure does not hang the program.
    if (auto* n = frontend_invoke::notifybus::Get()) n->Stop();
  }
  stopped.wait();
}

}  // namespace
}  // namespace taskweave::cmd::frontend::process
