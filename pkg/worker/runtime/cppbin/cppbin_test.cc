// The executable kind against the stand-in executable twbin: the exact environment it starts
// with, its credentials under a root worker, its end closing the runtime exit channel, and the
// stop of its process group.
#include "pkg/worker/runtime/cppbin/cppbin.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "pkg/worker/runtime/userproc.h"
#include "pkg/worker/urn/urn.h"
#include "test/support/logging/log_capture.h"

namespace taskweave::worker::runtime::cppbin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::support::logging::LogCapture;

// Waits for the executable's report to appear, then splits its lines at the first '=' only, so
// "env.0=A=1" becomes key "env.0" with value "A=1". If the file is still absent at the deadline,
// the stream does not open and the map comes back empty, so the caller sees missing keys rather
// than an error.
std::map<std::string, std::string> ReadReport(const fs::path& file,
                                              std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!fs::exists(file) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  std::map<std::string, std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// Rebuilds the child's environment in its reported order from the keys env.0, env.1 and so on,
// stopping at the first absent index. Since order and length are kept, comparing the result with a
// full vector also catches extra or reordered entries.
std::vector<std::string> ReportEnv(const std::map<std::string, std::string>& r) {
  std::vector<std::string> env;
  for (int i = 0; r.count("env." + std::to_string(i)) != 0; ++i) {
    env.push_back(r.at("env." + std::to_string(i)));
  }
  return env;
}

// Looks for a substring, so the expected text can leave out whatever the logger puts around the
// message.
bool Contains(const std::vector<std::string>& lines, const std::string& part) {
  for (const auto& l : lines) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

// Gives a test its own directory, its own copy of the executable and freshly filled process-wide
// settings. The settings outlive a single test, so they are reset on the way in and on the way
// out.
class CppbinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep concurrent runs and successive tests from sharing
    // files.
    dir_ = fs::temp_directory_path() /
           ("tw-cppbin-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "dep/layer/func");
    // The executable may run as another user: it must reach and write here.
    for (auto p : {dir_, dir_ / "dep", dir_ / "dep/layer", dir_ / "dep/layer/func"}) {
      ::chmod(p.c_str(), 0777);
    }
    // The executable is copied because its arguments are passed in a file beside it (see Args); a
    // shared copy would mix up the tests' arguments.
    fs::copy_file(TW_TWBIN, dir_ / "app");
    ::chmod((dir_ / "app").c_str(), 0755);
    conf_.CommandLine.LogDir = (dir_ / "log").string();
    conf_.Deployment.DeployDir = (dir_ / "dep").string();
    conf_.Runtime.EntryFile = (dir_ / "app").string();
    conf_.Runtime.RuntimeID = "rt-bin";
    conf_.Runtime.Timeout = 3;
    (void)urn::FuncURNMgr().AddRuntimeURN("rt-bin", "zd:cn:biz:tenant42:function:0-svc-fn:latest");
    auto& s = ProcessSettings();
    s = Settings{};
    // The tests wait on their own StopSignal object while the runtime gets this copy, so they rely
    // on copies sharing one state.
    s.exitChannel = exit_;
    // LD_LIBRARY_PATH reads as empty and other names as "/x", so the expected environment does not
    // depend on the machine that runs the test.
    s.getenv = [](const char* n) { return std::string(n) == "LD_LIBRARY_PATH" ? "" : "/x"; };
    s.fetchEnv = [](config::Configuration&) -> Result<std::vector<std::string>> {
      return std::vector<std::string>{"func-A=1", "B=2"};
    };
  }
  // The processes are stopped first, while the settings and the directory they were started with
  // still exist; only then are both dropped.
  void TearDown() override {
    StopUserProcesses(2s);
    ProcessSettings() = Settings{};
    fs::remove_all(dir_);
  }
  // Must be called before the executable starts. The temporary stream is closed at the end of the
  // statement, so the text is on file by then.
  void Args(const std::string& args) { std::ofstream(dir_ / "app.args") << args; }

  fs::path dir_;
  config::Configuration conf_;
  common::concurrency::StopSignal exit_;
};

TEST(BuildRunCmdTest, EnvironmentIsExactAndLosesTheFuncPrefix) {
  // One leading "func-" is removed and no more: "func-func-X=1" becomes "func-X=1", while
  // "xfunc-Y=2" and a bare "func" stay as they are. An entry that is just "func-" is kept as an
  // empty string, not dropped.
  struct Case {
    std::vector<std::string> in, out;
  } cases[] = {
      {{"func-A=1", "B=2"}, {"A=1", "B=2"}},
      {{"func-"}, {""}},
      {{"func"}, {"func"}},
      {{"func-func-X=1", "xfunc-Y=2"}, {"func-X=1", "xfunc-Y=2"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    auto cmd = BuildRunCmd({"/bin/prog", "a1"}, c.in);
    EXPECT_EQ(cmd.env, c.out);
    EXPECT_EQ(cmd.path, "/bin/prog");
    EXPECT_EQ(cmd.argv, (std::vector<std::string>{"/bin/prog", "a1"}));
  }
}

// Credentials are switched only for effective uid 0. With no mount user set, the result is
// 1003:1003 with groups 1002 and 1003; once the mount user's ids are set, they take the place of
// both.
TEST(UserCredentialTest, RootDropsToMountOrRuntimeUser) {
  config::Configuration c;
  EXPECT_FALSE(UserCredential(c, 1000));  // a non-root worker runs them as itself
  auto runtimeUser = UserCredential(c, 0);
  ASSERT_TRUE(runtimeUser);
  EXPECT_EQ(runtimeUser->uid, 1003u);
  EXPECT_EQ(runtimeUser->gid, 1003u);
  EXPECT_EQ(runtimeUser->groups, (std::vector<std::uint32_t>{1002, 1003}));
  c.Runtime.FuncMountConfig.MountUser.UserID = 2001;
  c.Runtime.FuncMountConfig.MountUser.GroupID = 2002;
  auto mount = UserCredential(c, 0);
  ASSERT_TRUE(mount);
  EXPECT_EQ(mount->uid, 2001u);
  EXPECT_EQ(mount->gid, 2002u);
}

TEST_F(CppbinTest, ClientAddressFollowsConnectType) {
  ProcessSettings().getenv = [](const char*) { return std::string(); };
  ProcessSettings().runtimeSocket = "/run/x.sock";
  conf_.Runtime.RPCPort = 31234;
  // Only the exact lower-case "unix" selects the socket path. The empty type and "UNIX" both fall
  // back to the loopback address with RPCPort.
  struct Case {
    const char* type;
    std::string want;
  } cases[] = {{"unix", "/run/x.sock"},
               {"tcp", "127.0.0.1:31234"},
               {"", "127.0.0.1:31234"},
               {"UNIX", "127.0.0.1:31234"}};
  for (const auto& c : cases) {
    conf_.Runtime.ConnectType = c.type;
    cppbin rt(AbstractRuntime{}, conf_);
    EXPECT_EQ(rt.ClientAddress(), c.want) << c.type;
  }
}

TEST_F(CppbinTest, StartsWithTheExactEnvironmentAsTheRuntimeUser) {
  Args("--report " + (dir_ / "report").string());
  conf_.Runtime.RPCPort = 0;
  conf_.Runtime.ConnectType = "tcp";
  conf_.Runtime.Language = "cppbin";  // a "cpp" language: loaded without a specialisation call
  ProcessSettings().glogDir = "/g/";
  creator cr;
  ASSERT_TRUE(cr.Prestart(conf_.Runtime));
  const auto start = std::chrono::steady_clock::now();
  auto rt = cr.NewRuntime(conf_);
  ASSERT_TRUE(rt) << rt.error().Text();
  ASSERT_TRUE((*rt)->HotLoad(conf_));
  auto report = ReadReport(dir_ / "report");
  // Start to a listening executable (the report is written once it listens).
  RecordProperty("load_us", std::to_string((std::chrono::steady_clock::now() - start) / 1us));
  // LD_LIBRARY_PATH was empty in the fake lookup, so the expected value begins with the ':' that
  // joined it to the layer directories. The function's own variables come first, with "func-A=1"
  // already turned into "A=1".
  const std::string d = (dir_ / "dep").string();
  EXPECT_EQ(ReportEnv(report),
            (std::vector<std::string>{
                "A=1", "B=2", "LD_LIBRARY_PATH=:" + d + "/layer/func:" + d + "/layer",
                "ZD_RUNTIME_SERVER_PORT=0", "GLOG_log_dir=/g/", "ZD_RUNTIME_CONNECT_TYPE=tcp"}));
  // The process leads its own group, which is what lets a stop signal reach the whole group
  // without touching the test process.
  EXPECT_EQ(report["pgid"], report["pid"]);
  if (::geteuid() == 0) {
    EXPECT_EQ(report["uid"], "1003");
    EXPECT_EQ(report["gid"], "1003");
    EXPECT_EQ(report["groups"], "1002,1003");
    EXPECT_EQ(report["nonewprivs"], "1");
  } else {
    EXPECT_EQ(report["uid"], std::to_string(::getuid()));
  }
  // The executable is still running here, so nothing may have closed the exit channel yet.
  EXPECT_FALSE(exit_.Stopped());
}

TEST_F(CppbinTest, MountUserRunsTheExecutableUnderRoot) {
  // Switching to another uid needs root, so without it the case is skipped instead of failing.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  Args("--report " + (dir_ / "report").string());
  conf_.Runtime.FuncMountConfig.MountUser.UserID = 2001;
  conf_.Runtime.FuncMountConfig.MountUser.GroupID = 2002;
  cppbin rt(AbstractRuntime{}, conf_);
  ASSERT_TRUE(rt.RunWrapper());
  auto report = ReadReport(dir_ / "report");
  EXPECT_EQ(report["uid"], "2001");
  EXPECT_EQ(report["gid"], "2002");
  // The supplementary groups stay 1002 and 1003 even though the mount user replaced the uid and
  // gid.
  EXPECT_EQ(report["groups"], "1002,1003");
}

TEST_F(CppbinTest, TheExecutablesEndClosesTheExitChannel) {
  struct Case {
    const char* args;
    bool kill;
    std::string line;
  } cases[] = {
      {"--exit-after 20 --code 3", false, "cpp process status: exit status 3, exit code: 3"},
      {"", true, "cpp process status: signal: killed, exit code: -1"},
  };
  // The first case ends by itself with status 3. The second has no arguments and keeps running, so
  // the channel must stay open for 100 ms before SIGKILL ends it; an end by signal is logged with
  // code -1.
  for (const auto& c : cases) {
    LogCapture logs;
    common::concurrency::StopSignal exit;
    ProcessSettings().exitChannel = exit;
    Args(c.args);
    creator cr;
    auto rt = cr.NewRuntime(conf_);
    ASSERT_TRUE(rt) << rt.error().Text();
    auto* bin = dynamic_cast<cppbin*>(rt->get());
    ASSERT_NE(bin, nullptr);
    ASSERT_TRUE(bin->Process());
    if (c.kill) {
      EXPECT_FALSE(exit.WaitFor(100ms));
      ASSERT_TRUE(bin->Process()->Signal(SIGKILL));
    }
    ASSERT_TRUE(exit.WaitFor(5s)) << c.args;
    // Closing the channel is all the wait above sees; the pause leaves time for log lines written
    // around that moment to be captured.
    std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(Contains(logs.Lines(), c.line)) << c.line;
  }
}

TEST_F(CppbinTest, MissingExecutableFailsAndStartsNothing) {
  LogCapture logs;
  conf_.Runtime.EntryFile = (dir_ / "missing").string();
  creator cr;
  auto rt = cr.NewRuntime(conf_);
  ASSERT_FALSE(rt);
  // The caller gets the bare text, while the "failed to run wrapper:" prefix appears only in the
  // log.
  EXPECT_EQ(rt.error().Text(), "can't find binary file " + conf_.Runtime.EntryFile);
  EXPECT_TRUE(Contains(logs.Lines(), "failed to run wrapper: can't find binary file"));
  // No task watches anything: the exit channel stays open.
  EXPECT_FALSE(exit_.WaitFor(100ms));
}

TEST_F(CppbinTest, StopTerminatesTheGroupThenKills) {
  // twbin leaves at SIGTERM; a shell that ignores it is killed after the grace.
  Args("--report " + (dir_ / "report").string());
  cppbin rt(AbstractRuntime{}, conf_);
  auto p = rt.RunWrapper();
  ASSERT_TRUE(p) << p.error().Text();
  ASSERT_FALSE(ReadReport(dir_ / "report").empty());  // listening, SIGTERM handled
  const auto start = std::chrono::steady_clock::now();
  StopUserProcesses(2s);
  EXPECT_EQ((*p)->Exit()->Wait().String(), "exit status 0");
  // The grace is 2 s, so ending within 1 s shows that the stop returns when the process leaves and
  // does not sit out the grace.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  // The empty trap makes the shell ignore SIGTERM, and an ignored signal stays ignored in the
  // sleep commands it starts, so only SIGKILL can end the group.
  std::ofstream(dir_ / "stubborn") << "#!/bin/sh\ntrap '' TERM\nwhile :; do sleep 0.05; done\n";
  ::chmod((dir_ / "stubborn").c_str(), 0755);
  conf_.Runtime.EntryFile = (dir_ / "stubborn").string();
  cppbin stubborn(AbstractRuntime{}, conf_);
  auto q = stubborn.RunWrapper();
  ASSERT_TRUE(q) << q.error().Text();
  std::this_thread::sleep_for(100ms);  // the trap is set
  StopUserProcesses(200ms);
  // The bounded wait keeps the test from hanging if the process survives the stop.
  EXPECT_EQ((*q)->Exit()->WaitFor(2s).value_or(common::childproc::ExitStatus{}).String(),
            "signal: killed");
}

TEST_F(CppbinTest, StopReturnsOnceTheEndedProcessesWatchersHaveRun) {
  // The worker exits right after the stop: the report of the end must already be made, but a
  // watcher that hangs holds the stop only for the given bound.
  struct Case {
    const char* name;
    bool hang;
    std::chrono::milliseconds bound;
  } cases[] = {{"slow watcher", false, 5s}, {"hanging watcher", true, 300ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::childproc::SpawnOptions cmd = BuildRunCmd({"/bin/sleep", "30"}, {});
    auto p = StartUserProcess(cmd);
    ASSERT_TRUE(p) << p.error().Text();
    // Shared with the watcher, which may still be running after StopUserProcesses has returned.
    auto reported = std::make_shared<std::atomic<bool>>(false);
    std::promise<void> release;
    auto released = release.get_future().share();
    // The slow watcher needs about 200 ms, well inside its 5 s bound, so its report is made before
    // the stop returns. The hanging one blocks until release is set, so the stop must give up
    // after 300 ms with the report still false.
    WatchExit((*p)->Exit(), [reported, released, hang = c.hang](const auto& st) {
      std::this_thread::sleep_for(200ms);
      if (hang) released.wait();
      reported->store(st.String() == "signal: terminated");
    });
    const auto start = std::chrono::steady_clock::now();
    StopUserProcesses(2s, c.bound);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(reported->load(), !c.hang);
    if (c.hang) {
      EXPECT_GE(took, c.bound);
      EXPECT_LT(took, c.bound + 1s);
    }
    // Lets the hanging watcher go on; its report must then still arrive, which shows that the stop
    // gave up waiting without cancelling it.
    release.set_value();
    if (c.hang) {
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (!reported->load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
      }
      EXPECT_TRUE(reported->load());
    }
  }
}

}  // namespace
}  // namespace taskweave::worker::runtime::cppbin

int main(int argc, char** argv) {
  // Comes before anything that could start a thread: a new thread inherits the signal mask of its
  // creator, so a block set here also holds in threads made later.
  taskweave::common::childproc::BlockChildSignal();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
