// The custom kind: its environment, and loads that start the stand-in bootstrap against an API
// server of the test (ready, exit before ready, a second load, the initialisation time-out on a
// fake clock), and the status watch against the stand-in runtime manager.
#include "pkg/worker/runtime/custom/custom.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "pkg/common/httpserver/http.h"
#include "pkg/common/urnutils/urnutils.h"
#include "pkg/common/zderror/zderror.h"
#include "pkg/worker/rtmgr/messages.h"
#include "pkg/worker/rtmgr/runtime_manager.h"
#include "pkg/worker/runtime/userproc.h"
#include "pkg/worker/urn/urn.h"
#include "test/support/fakertm/fakertm.h"
#include "test/support/logging/log_capture.h"

namespace taskweave::worker::runtime::custom {
namespace {

namespace fs = std::filesystem;
namespace wconfig = ::taskweave::worker::config;
namespace hs = common::httpserver;
using namespace std::chrono_literals;
using test::support::fakertm::FakeRuntimeManager;
using test::support::logging::LogCapture;

// Builds a server configuration for one test. readyPath is quoted, so "" stays an empty string in
// the YAML. envKeys lands directly under serverEnvKey, so each of its lines must bring its own
// two-space indent and line end.
std::string ServerYaml(const std::string& readyPath, const std::string& envKeys) {
  return "serverUrl:\n  readyPath: \"" + readyPath +
         "\"\n  nextPath: /next\n  responsePath: /response/{id}\n  errorPath: /error/{id}\n"
         "serverHeaders:\n  headerInvokeIDKey: x-invoke-id\nserverEnvKey:\n" +
         envKeys;
}

// Names a variable for each setting a test may look up. A setting left out of this block, or named
// with "", gives the script no variable.
constexpr const char* kAllKeys =
    "  runtimeProject: FN_PROJECT\n  runtimeFuncName: FN_NAME\n  runtimeFuncVersion: FN_VER\n"
    "  runtimePackage: FN_PKG\n  runtimeHandler: FN_HANDLER\n  runtimeTime: FN_TIME\n"
    "  runtimeUserData: FN_USER\n  runtimeCPU: FN_CPU\n  runtimeMemory: FN_MEM\n"
    "  runtimeCodeRoot: FN_ROOT\n  runtimeApiAddr: RUNTIME_API_ADDR\n";

// Splits at the first '=' only, so a value may itself hold '='. An entry without one becomes a
// name with an empty value, and a later entry of the same name replaces the earlier one.
std::map<std::string, std::string> Vars(const std::vector<std::string>& env) {
  std::map<std::string, std::string> out;
  for (const auto& e : env) {
    auto eq = e.find('=');
    out[e.substr(0, eq)] = eq == std::string::npos ? "" : e.substr(eq + 1);
  }
  return out;
}

// Matches part of a line, so the text a logger puts around the message does not matter.
bool Contains(const std::vector<std::string>& lines, const std::string& part) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

// Gives each test its own deploy directory, configuration files, timers and exit signal, and
// points the process-wide settings at them. Tests that start a script call StartServer, then
// Bootstrap, then Load; a changed YAML must be written before StartServer.
class CustomKindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process ID and test name together keep tests that run at the same time out of each other's
    // directories.
    dir_ = fs::temp_directory_path() /
           ("tw-custom-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "dep/layer/func");
    // create_directories is subject to the umask. The modes are opened up explicitly because under
    // root the script runs as another user, who must reach and write here.
    for (auto p : {dir_, dir_ / "dep", dir_ / "dep/layer", dir_ / "dep/layer/func"}) {
      ::chmod(p.c_str(), 0777);
    }
    WriteConfig("/ready", kAllKeys);
    conf_.CommandLine.LogDir = (dir_ / "log").string();
    conf_.Deployment.DeployDir = (dir_ / "dep").string();
    conf_.Runtime.RuntimeID = "rt-custom";
    // The function name 0-svc-fn has three parts, whose middle one becomes the package "svc"; the
    // seventh URN field is the version.
    conf_.Runtime.URN = "zd:cn:vqk:t1:function:0-svc-fn:$latest";
    conf_.Runtime.HandlerName = "index.handler";
    conf_.Runtime.Timeout = 7;
    (void)urn::FuncURNMgr().AddRuntimeURN("rt-custom", conf_.Runtime.URN);
    auto& s = ProcessSettings();
    // Also clears the files pointer WriteConfig has just set, which is why it is assigned again
    // below.
    s = Settings{};
    // The settings hold a copy of the signal. The tests watch exit_ itself, so they count on
    // copies sharing one state.
    s.exitChannel = exit_;
    s.files = files_.get();
    s.timers = &timers_;
    // Every variable except PATH reads as empty, which keeps the expected environment independent
    // of the machine.
    s.getenv = [](const char* n) { return std::string(n) == "PATH" ? "/usr/bin:/bin" : ""; };
    s.fetchEnv = [](wconfig::Configuration&) -> Result<std::vector<std::string>> {
      // The load test expects this to reach the script as USER_VAR, without the "func-" prefix.
      return std::vector<std::string>{"func-USER_VAR=1"};
    };
    // Reads server_ when a load asks for it, not now, so StartServer may run after SetUp.
    s.server = [this](const std::string&) -> Result<std::shared_ptr<Server>> { return server_; };
    timers_.Start();
  }
  // The order matters: scripts end first, as they use the server and the directory; then the
  // settings drop their pointers into the fixture; the server goes before the timers it points to.
  void TearDown() override {
    StopUserProcesses(2s);
    ProcessSettings() = Settings{};
    server_.reset();
    timers_.Stop();
    fs::remove_all(dir_);
  }
  // Replaces the Store, which ends the old one. A server made earlier keeps a raw pointer to that
  // old Store, so this has to come before StartServer.
  void WriteConfig(const std::string& readyPath, const std::string& keys) {
    std::ofstream(dir_ / "server.yaml") << ServerYaml(readyPath, keys);
    std::ofstream(dir_ / "runtime.json") << R"({"maxRequestBodySize":"6"})";
    files_ = std::make_unique<config::Store>((dir_ / "server.yaml").string(),
                                             (dir_ / "runtime.json").string());
    ProcessSettings().files = files_.get();
  }
  void StartServer() {
    ServerOptions o;
    o.files = files_.get();
    o.timers = &timers_;
    auto s = Server::Create(o);
    ASSERT_TRUE(s) << s.error().Text();
    server_ = *s;
    ASSERT_TRUE(server_->Listen());
    // The port is known only once the server listens. The adapter builds the script's API address
    // from this entry, so it must be filled in before Load.
    conf_.Runtime.RMConfig.RuntimeConfigs["custom-runtime"].Port = server_->Port();
  }
  // The stand-in bootstrap with its knobs.
  void Bootstrap(const std::string& knobs) {
    // The script is copied afresh and its knobs go into a file beside it, because the environment
    // of a load is itself under test.
    fs::copy_file(TW_BOOTSTRAP, dir_ / "dep/layer/func/bootstrap",
                  fs::copy_options::overwrite_existing);
    ::chmod((dir_ / "dep/layer/func/bootstrap").c_str(), 0755);
    std::ofstream(dir_ / "dep/layer/func/bootstrap.env") << knobs;
    ::chmod((dir_ / "dep/layer/func/bootstrap.env").c_str(), 0644);
  }
  // Takes the worker's route: the creator makes the adapter, then HotLoad starts the script and
  // waits. When the load fails the adapter is dropped here and only the error is returned.
  Result<std::shared_ptr<Runtime>> Load() {
    creator cr;
    auto rt = cr.NewRuntime(conf_);
    if (!rt) return rt;
    if (auto s = (*rt)->HotLoad(conf_); !s) return Fail(s.error());
    return rt;
  }
  // Waits up to 500 × 10 ms = 5 s for the script to write its report. If the file never appears
  // the map is empty and the caller's comparisons fail.
  std::map<std::string, std::string> Report(const fs::path& file) {
    for (int i = 0; i < 500 && !fs::exists(file); ++i) std::this_thread::sleep_for(10ms);
    std::map<std::string, std::string> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      auto eq = line.find('=');
      if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
  }

  fs::path dir_;
  wconfig::Configuration conf_;
  common::concurrency::StopSignal exit_;
  common::concurrency::TimerService timers_;
  std::unique_ptr<config::Store> files_;
  std::shared_ptr<Server> server_;
};

TEST(ServiceIDTest, MiddleOfExactlyThreeParts) {
  // "--" does have three parts, and its middle one is empty; "plain" and "a-b" give "" because
  // they have too few.
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {{"0-svc-fn", "svc"}, {"0-a-b-c", "a"}, {"plain", ""}, {"a-b", ""}, {"--", ""}};
  for (const auto& c : cases) EXPECT_EQ(getServiceID(c.name), c.want) << c.name;
}

TEST_F(CustomKindTest, EnvironmentOfTheScript) {
  conf_.Runtime.ResourceMetaData.CPU = 0;
  conf_.Runtime.ResourceMetaData.Mem = 256;
  // Building the environment needs no API server, so the adapter gets a null one.
  Custom rt(nullptr, AbstractRuntime{nullptr, &conf_});
  auto vars = Vars(rt.appendCustomRuntimeEnv(rt.appendEnv({})));
  const std::string d = (dir_ / "dep").string();
  EXPECT_EQ(vars["PATH"], "/usr/bin:/bin:" + d + "/layer/func:" + d + "/layer");
  // The leading colon comes from the fixture's lookup, which answers "" for LD_LIBRARY_PATH; the
  // two directories are appended to that.
  EXPECT_EQ(vars["LD_LIBRARY_PATH"], ":" + d + "/layer/func:" + d + "/layer");
  EXPECT_EQ(vars["ZD_RUNTIME_LOG_DIR"], "/home/zd/log/");
  EXPECT_EQ(vars["_HANDLER"], "index.handler");
  EXPECT_EQ(vars["FN_PROJECT"], "zd");
  EXPECT_EQ(vars["FN_NAME"], "0-svc-fn");
  EXPECT_EQ(vars["FN_VER"], "$latest");
  EXPECT_EQ(vars["FN_PKG"], "svc");
  EXPECT_EQ(vars["FN_HANDLER"], "index.handler");
  EXPECT_EQ(vars["FN_TIME"], "7");
  EXPECT_EQ(vars.count("FN_CPU"), 0u);  // cpu 0: no variable although it is named
  EXPECT_EQ(vars["FN_MEM"], "256");
  // No user data is set in conf_, so the variable is absent although kAllKeys names it.
  EXPECT_EQ(vars.count("FN_USER"), 0u);
  EXPECT_EQ(vars["FN_ROOT"], "/data");
  EXPECT_EQ(vars["RUNTIME_API_ADDR"], "127.0.0.1:0");  // no "custom-runtime" entry

  // Names left empty set nothing; a six-part URN has an empty version.
  WriteConfig("/ready", "  runtimeFuncName: \"\"\n  runtimeFuncVersion: FN_VER\n");
  // The same adapter sees these changes: it holds a pointer to conf_, and WriteConfig has moved
  // the settings to the new files.
  conf_.Runtime.URN = "zd:cn:vqk:t1:function:0-svc-fn";
  conf_.Runtime.RMConfig.RuntimeConfigs["custom-runtime"].Port = 31555;
  auto few = Vars(rt.appendCustomRuntimeEnv({}));
  // Comparing the whole map shows that port 31555 adds nothing either, since this YAML names no
  // variable for the API address.
  EXPECT_EQ(few, (std::map<std::string, std::string>{{"FN_VER", ""}}));
}

TEST_F(CustomKindTest, NoBootstrapFailsWith4012AndStartsNothing) {
  StartServer();
  auto rt = Load();
  ASSERT_FALSE(rt);
  EXPECT_EQ(rt.error().Code(), 4012);
  EXPECT_EQ(rt.error().Text(), "runtime bootstrap not found");
  // No process was started, so nothing may close the exit channel; 50 ms leaves time for a wrong
  // close to show.
  EXPECT_FALSE(exit_.WaitFor(50ms));
}

TEST_F(CustomKindTest, ExitBeforeReadyFailsWith4013) {
  StartServer();
  Bootstrap("TW_EXIT_BEFORE_READY=1\nTW_EXIT_CODE=5\n");
  LogCapture logs;
  auto rt = Load();
  ASSERT_FALSE(rt);
  EXPECT_EQ(rt.error().Code(), 4013);
  EXPECT_EQ(rt.error().Text(), "runtime process exit");
  // Stopped() does not wait, so the channel must already be closed when the load returns its
  // error.
  EXPECT_TRUE(exit_.Stopped());
  EXPECT_TRUE(Contains(logs.Lines(), "custom process status: exit status 5, exit code: 5"));
}

TEST_F(CustomKindTest, ReadyThroughThePostThenASecondLoadMissesTheSignal) {
  StartServer();
  Bootstrap("TW_READY_PATH=/ready\nTW_REPORT=" + (dir_ / "report").string() + "\n");
  const auto start = std::chrono::steady_clock::now();
  auto rt = Load();
  ASSERT_TRUE(rt) << rt.error().Text();
  // Only recorded in the test report; no limit is checked.
  RecordProperty("load_us", std::to_string((std::chrono::steady_clock::now() - start) / 1us));
  EXPECT_TRUE((*rt)->Healthz());
  auto report = Report(dir_ / "report");
  EXPECT_EQ(report["cwd"], (dir_ / "dep/layer/func").string());
  EXPECT_EQ(report["env:USER_VAR"], "1");
  EXPECT_EQ(report["env:FN_PKG"], "svc");
  EXPECT_EQ(report["env:RUNTIME_API_ADDR"], "127.0.0.1:" + std::to_string(server_->Port()));
  // Only a root worker can change the script's user, so an ordinary test run skips these two.
  if (::geteuid() == 0) {
    EXPECT_EQ(report["uid"], "1003");
    EXPECT_EQ(report["groups"], "1002,1003");
  }
  EXPECT_FALSE(exit_.Stopped());

  // Both loads share server_, whose ready signal works once: the first load used it up and it
  // never opens again. The second script's POST therefore signals nothing.
  auto second = Load();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "runtime ready signal miss unexpectedly");
}

TEST_F(CustomKindTest, EmptyReadyPathMakesTheFirstPollReady) {
  // With an empty path Create registers no ready route, and the server takes the first GET on
  // nextPath as the signal instead.
  WriteConfig("", kAllKeys);
  StartServer();
  Bootstrap("TW_POLLS=1\nTW_POLL_MAX_TIME=30\n");
  auto rt = Load();
  ASSERT_TRUE(rt) << rt.error().Text();
}

TEST_F(CustomKindTest, InitTimeoutOnAFakeClockFailsWith4011) {
  common::concurrency::FakeClock clock;
  common::concurrency::TimerService fake(clock);
  // Only the adapter gets the fake clock. StartServer still hands timers_ to the API server, so
  // advancing the clock cannot end a poll.
  ProcessSettings().timers = &fake;
  StartServer();
  // A script that never signals ready.
  Bootstrap("TW_READY_PATH=\nTW_NEXT_PATH=/nowhere\nTW_POLL_MAX_TIME=1\n");
  // Load blocks until the time-out fires, so it runs on its own thread while this one moves the
  // clock.
  auto done = std::async(std::launch::async, [&] { return Load(); });
  // Shows that the load is still waiting, and gives it time to arm its timer before the clock
  // jumps.
  EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);
  // Exactly the default initTimeout. The fake service was never started, so RunDue has to fire the
  // timer by hand.
  clock.Advance(30s);
  (void)fake.RunDue();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  auto rt = done.get();
  ASSERT_FALSE(rt);
  EXPECT_EQ(rt.error().Code(), 4011);
  EXPECT_EQ(rt.error().Text(), "runtime initialization timed out after 30s");
}

TEST_F(CustomKindTest, StatusWatchEndsTheRuntimeAtTheFirstError) {
  FakeRuntimeManager rm;
  ASSERT_TRUE(rm.Start());
  conf_.Runtime.RMConfig.ServerPort = rm.Port();
  rtmgr::RuntimeManagerOptions o;
  o.workerConfig = [this]() -> Result<wconfig::Configuration*> { return &conf_; };
  // Removes the pauses between connection attempts.
  o.pause = [](std::chrono::milliseconds) {};
  o.connectAttempts = 3;
  o.conn.replyTimeout = 200ms;
  rtmgr::RuntimeManager manager(o);
  ASSERT_TRUE(manager.InitDefaultRuntimeManagerClient());
  ProcessSettings().runtimeManager = [&] { return &manager; };
  ProcessSettings().watchPeriod = 5ms;
  LogCapture logs;
  {
    Custom rt(nullptr, AbstractRuntime{nullptr, &conf_});
    rt.WatchRuntimeProcessStatus();
    EXPECT_TRUE(rm.WaitFor(rtmgr::MsgQueryException, 2s));
    // At a 5 ms period this spans about six queries, so answers without an error must leave the
    // channel open.
    EXPECT_FALSE(exit_.WaitFor(30ms));
    // The log line expected below carries the message that belongs to 4018, not the "oom" given
    // here.
    rm.SetAnswer(rtmgr::MsgQueryException, FakeRuntimeManager::Reply(4018, "", "oom"));
    ASSERT_TRUE(exit_.WaitFor(2s));
  }
  EXPECT_TRUE(Contains(logs.Lines(),
                       "runtime has some error. code: 4018, msg: runtime memory limit exceeded"));
  EXPECT_TRUE(Contains(logs.Lines(), "stop watching customRuntime process status"));
  // The watch may send nothing but exception queries, all with an empty body.
  for (const auto& m : rm.Messages()) {
    EXPECT_EQ(m.kind, rtmgr::MsgQueryException);
    EXPECT_EQ(m.body, "");
  }
  rm.Stop();
}

TEST(CustomPrestartTest, MissingConfigurationFailsAndStaysFailed) {
  // The process's own files and server (nothing else in this program reads them).
  const fs::path file =
      fs::temp_directory_path() / ("tw-custom-prestart-" + std::to_string(::getpid()) + ".yaml");
  fs::remove(file);
  config::SetProcessFiles(file.string(), file.string() + ".json");
  // Null files and server make Prestart use the process-wide ones, which the fixture would
  // otherwise replace.
  ProcessSettings() = Settings{};
  creator cr;
  auto first = cr.Prestart(wconfig::RuntimeConfig{});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "failed to get custom-runtime-config config");
  // The file is there now, yet the same error is expected: the outcome of the first attempt is
  // kept for the process.
  std::ofstream(file) << ServerYaml("/ready", "");
  auto again = cr.Prestart(wconfig::RuntimeConfig{});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "failed to get custom-runtime-config config");
  fs::remove(file);
}

TEST_F(CustomKindTest, RegistrationByMode) {
  auto multi = [](const char* n) { return std::string(n) == "MULTI_RUNTIME_MODE" ? "1" : ""; };
  auto single = [](const char*) { return std::string(); };
  // Registries of the test's own, so the two modes can be compared without touching the process's.
  Registry m, s;
  RegisterRuntime(m, multi);
  RegisterRuntime(s, single);
  EXPECT_TRUE(m.GetCreator("custom"));
  EXPECT_TRUE(s.GetCreator("custom"));
  EXPECT_TRUE(m.GetCreator("posix-custom-runtime"));
  EXPECT_FALSE(s.GetCreator("posix-custom-runtime"));
}

}  // namespace
}  // namespace taskweave::worker::runtime::custom

int main(int argc, char** argv) {
  // Comes before any thread starts, because a new thread inherits the signal mask of the thread
  // that creates it.
  taskweave::common::childproc::BlockChildSignal();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
