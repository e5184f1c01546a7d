// The manager's concurrency in one process (for the sanitizer builds): the handler pool, starts
// and stops from many threads, restarts racing stops, and the zombie reaper.
#include "pkg/runtime-manager/process/manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "pkg/common/childproc/childproc.h"
#include "pkg/common/childproc/reaper.h"
#include "pkg/common/jsoncodec/reader.h"
#include "pkg/runtime-manager/portmanager/portmanager.h"
#include "pkg/runtime-manager/process/handler_pool.h"
#include "pkg/worker/rtmgr/messages.h"
#include "test/support/ports/ports.h"

namespace {

namespace proc = taskweave::runtime_manager::process;
namespace tcpmsg = taskweave::common::tcpmsg;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The total of 1000 is 4 submitters times 250 tasks. It is read only after the inner scope has
// ended, so the test relies on the pool's destructor to finish whatever is still queued.
TEST(HandlerPoolTest, RunsEveryTaskAndNeverMoreThanItsSizeAtOnce) {
  std::atomic<int> running{0}, peak{0}, done{0};
  {
    proc::HandlerPool pool(8);
    // Declared after the pool and therefore destroyed before it: the jthreads join first, so no
    // Submit can reach a pool that is already being torn down.
    std::vector<std::jthread> submitters;
    for (int t = 0; t < 4; ++t) {
      submitters.emplace_back([&] {
        for (int i = 0; i < 250; ++i) {
          pool.Submit([&] {
            int now = running.fetch_add(1) + 1;
            int p = peak.load();
            // A failed exchange reloads p with the current peak, so the loop ends when this task
            // has stored its value or another has recorded one at least as high.
            while (now > p && !peak.compare_exchange_weak(p, now)) {
            }
            std::this_thread::sleep_for(50us);
            running.fetch_sub(1);
            done.fetch_add(1);
          });
        }
      });
    }
  }
  EXPECT_EQ(done.load(), 1000);
  EXPECT_LE(peak.load(), 8);
}

// Each test gets its own temporary root, manager and client connection. Requests travel over the
// socket, so the tests exercise the message handling along with the process code.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rtmmgrXXXXXX";
    root_ = ::mkdtemp(tmpl);
    fs::create_directories(root_ + "/runtime/runtime");
    fs::copy_file(TW_RTMSTUB_BIN, root_ + "/runtime/runtime/runtime");
    fs::create_directories(root_ + "/record");
    proc::ManagerOptions o;
    o.command.runtime.runtimeDir = root_ + "/runtime";
    o.command.runtime.runtimeLogsDir = root_ + "/logs";
    // Without credentials the runtime gets no process group of its own, so kills in these tests go
    // through the single-process branch of KillProcess.
    o.command.setCmdCred = false;
    o.logs.runtimeDir = o.command.runtime.runtimeDir;
    o.logs.runtimeLogsDir = o.command.runtime.runtimeLogsDir;
    o.logs.recycleLog = -1;
    // Short enough for restarts to fall within the 0 to 45 ms that RestartsRaceStops waits before
    // each stop.
    o.restartPause = 20ms;
    o.retryPause = 10ms;
    o.poolSize = 16;
    manager_ = std::make_unique<proc::Manager>(o);
    auto port = taskweave::test::support::ports::FreePort();
    ASSERT_TRUE(port);
    ASSERT_TRUE(manager_->StartListening("127.0.0.1:" + std::to_string(*port)));
    auto conn = tcpmsg::CreateSocketClient(
        "127.0.0.1:" + std::to_string(*port),
        [](tcpmsg::Message, tcpmsg::RspCallback) -> taskweave::Status { return taskweave::Ok(); },
        tcpmsg::SocketConnOptions{20s});
    ASSERT_TRUE(conn);
    conn_ = *conn;
  }
  // Runs even when an assertion in SetUp failed, so conn_ may still be empty. The manager must be
  // gone before the directories that it and its runtimes use are removed.
  void TearDown() override {
    if (conn_) conn_->Close();
    manager_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // An empty instance yields a runtime that InspectProcess restarts after each exit; a named one
  // runs once. Keys in env are given without their prefix: STUB_EXIT_TIMES is sent as
  // func-STUB_EXIT_TIMES.
  std::string Body(const std::string& id, const std::string& instance,
                   const std::map<std::string, std::string>& env = {}) const {
    taskweave::worker::rtmgr::RequestBody b;
    b.Conf = std::make_shared<taskweave::worker::config::Configuration>();
    b.Conf->Runtime.URN = "sn:cn:yrk:tenant0001:function:0-svc-fn:$latest";
    b.Conf->Runtime.Language = "cpp";
    b.Conf->Runtime.LogicInstanceID = instance;
    b.Conf->Runtime.TLSConfig.ModuleKeyData = taskweave::common::jsoncodec::Bytes{'k'};
    b.Conf->UserEnvs["func-STUB_RECORD"] = root_ + "/record";
    for (const auto& [k, v] : env) b.Conf->UserEnvs["func-" + k] = v;
    b.Version = "cpp";
    b.RuntimeID = id;
    return taskweave::worker::rtmgr::MarshalRequestBody(b);
  }
  tcpmsg::ResponseMessage Send(tcpmsg::MessageType kind, std::string body) {
    return conn_->SendMessage(tcpmsg::BuildMessage(kind, std::move(body)));
  }
  std::size_t Starts() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(root_ + "/record")) {
      // With position 0, rfind can match only at the beginning, which makes this a prefix test.
      if (e.path().filename().string().rfind("start.", 0) == 0) ++n;
    }
    return n;
  }

  std::string root_;
  std::unique_ptr<proc::Manager> manager_;
  std::optional<tcpmsg::SocketConn> conn_;
};

TEST_F(ManagerTest, StartsAndStopsFromManyThreads) {
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < 8; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < 6; ++i) {
          // IDs are unique per thread and round, so only instances can collide. Threads 3, 5 and 7
          // use no instance, while 2, 4 and 6 use the ID as a private one.
          const std::string id = "rt-" + std::to_string(t) + "-" + std::to_string(i);
          // Threads 0 and 1 share instances: starts replace each other's runtimes.
          const std::string instance = t < 2 ? "shared-" + std::to_string(i) : (t % 2 ? "" : id);
          auto r = Send(proc::kMsgStartRuntime, Body(id, instance));
          if (r.Code != 0) failures.fetch_add(1);
          if (Send(proc::kMsgHealthCheck, {}).Code != 0) failures.fetch_add(1);
          // On a shared instance the other thread's start may already have stopped this runtime.
          // The stop still answers success, because an unknown ID is only logged.
          if (Send(proc::kMsgStopRuntime, Body(id, instance)).Code != 0) failures.fetch_add(1);
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(manager_->RuntimeCount(), 0u);
}

TEST_F(ManagerTest, RestartsRaceStops) {
  for (int round = 0; round < 10; ++round) {
    const std::string id = "flappy-" + std::to_string(round);
    auto r = Send(proc::kMsgStartRuntime, Body(id, "", {{"STUB_EXIT_TIMES", "100000"}}));
    ASSERT_EQ(r.Code, 0);
    // The growing delay, 0 ms in the first round and 45 ms in the last, moves the stop across the
    // running process, the restart pause and the restart itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * round));
    ASSERT_EQ(Send(proc::kMsgStopRuntime, Body(id, "")).Code, 0);
  }
  const std::size_t after = Starts();
  // Ten restart pauses of 20 ms: a supervision that missed its stop would have time to start its
  // runtime again and raise the count.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Starts(), after);  // nothing restarts once stopped
  EXPECT_EQ(manager_->RuntimeCount(), 0u);
}

TEST(ReapZombiesTest, CollectsOrphansUntilStopped) {
  taskweave::common::concurrency::StopSignal stop;
  std::jthread reaper([stop] { proc::ReapZombies(stop); });
  // The default reaper is shared by the whole process, so the test compares against a baseline
  // instead of expecting exactly five.
  const auto before = taskweave::common::childproc::Reaper::Default().UnregisteredCollected();
  for (int i = 0; i < 5; ++i) {
    // _exit ends the child without running the exit handlers and stdio flushes it inherited from
    // the test process.
    if (::fork() == 0) ::_exit(i);
  }
  for (int i = 0; i < 400; ++i) {
    if (taskweave::common::childproc::Reaper::Default().UnregisteredCollected() >= before + 5)
      break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(taskweave::common::childproc::Reaper::Default().UnregisteredCollected(), before + 5);
  // ReapZombies waits on this signal alone and never sees the jthread's own stop request; without
  // the call, the join at the end of the test would hang.
  stop.Stop();
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before the tests create threads, because a new thread inherits the signal mask of its
  // creator.
  taskweave::common::childproc::BlockChildSignal();
  ::signal(SIGPIPE, SIG_IGN);
  ::setenv("POD_IP", "127.0.0.1", 1);
  auto base = taskweave::test::support::ports::FreePort();
  // The cap keeps the range within valid port numbers: 400 ports counted from 64000 end at 64399.
  taskweave::runtime_manager::portmanager::InitGlobalRuntimePool(
      base ? std::min(*base, 64000) : 40000, 400);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
