// The custom runtime kind through the worker program: `taskweave --module worker` in
// single-runtime mode reloads its function at start (commandLine.isLoaded), starts the stand-in
// bootstrap, reaches ready through the local runtime API and ends when the bootstrap ends.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "pkg/common/crypto/cipher.h"
#include "pkg/common/crypto/hex.h"
#include "pkg/scheduler/pb/localscheduler_service_unimplemented.h"
#include "test/support/http/client.h"
#include "test/support/keys/keys.h"
#include "test/support/objstore/scripted_fake.h"
#include "test/support/process/process.h"

namespace taskweave::cmd::worker::agent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace http = test::support::http;
namespace process = ::taskweave::test::support::process;

// Counts the worker's register and unregister calls and answers OK to both. The handlers run on
// gRPC's own threads, so the counters are touched only under mu, by the tests as well.
class CountingLocalScheduler : public scheduler::UnimplementedLocalSchedulerServiceServer {
 public:
  grpc::Status RegisterWorker(grpc::ServerContext*, const scheduler::RegisterWorkerRequest*,
                              scheduler::RegisterWorkerResponse*) override {
    std::lock_guard lock(mu);
    ++registered;
    return grpc::Status::OK;
  }
  grpc::Status UnregisterWorker(grpc::ServerContext*, const scheduler::UnregisterWorkerRequest*,
                                scheduler::UnregisterWorkerResponse*) override {
    std::lock_guard lock(mu);
    ++unregistered;
    return grpc::Status::OK;
  }
  std::mutex mu;
  int registered = 0;
  int unregistered = 0;
};

// Gives each test a private directory tree, a local scheduler in this process and a worker
// configuration. A test adjusts files, runtimeType_ or extraEnv_ first and then calls Launch,
// since the child receives its environment and arguments only at that moment.
class CustomKindBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep test programs that run at the same time out
    // of each other's directories.
    root_ = fs::temp_directory_path() /
            ("workerkinds-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    for (const char* d : {"config", "resource", "dep/layer/func", "log"}) {
      fs::create_directories(root_ / d);
    }
    // The bootstrap runs as the runtime user under a root worker.
    for (auto p : {root_, root_ / "dep", root_ / "dep/layer", root_ / "dep/layer/func"}) {
      ::chmod(p.c_str(), 0777);
    }
    grpc::ServerBuilder b;
    // Port 0 lets the system choose; the chosen number is written to lsPort_ during BuildAndStart,
    // so it can be used only after that call.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &lsPort_);
    b.RegisterService(&ls_);
    server_ = b.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    // Both ports must be picked before config.yaml is written below, because their numbers go into
    // its text.
    healthPort_ = http::FreePort();
    apiPort_ = http::FreePort();
    Write("resource/s3-storage-ak", "0123456789abcdef01234567:00ff\n");
    Write("resource/s3-storage-sk", "89abcdef0123456789abcdef:11ee\n");
    Write("config/log.json", "{\"filepath\":\"" + (root_ / "log").string() +
                                 "\",\"level\":\"DEBUG\",\"tick\":10,\"first\":10,"
                                 "\"thereafter\":5}");
    Write("config/custom-runtime-config.yaml",
          "serverUrl:\n  readyPath: /ready\n  nextPath: /next\n  responsePath: /response/{id}\n"
          "  errorPath: /error/{id}\nserverHeaders:\n  headerInvokeIDKey: x-invoke-id\n"
          "serverEnvKey:\n  runtimeApiAddr: RUNTIME_API_ADDR\n");
    Write("config/runtime.json", "{\"maxRequestBodySize\":\"6\"}");
    // isLoaded makes the worker load its function during start, with no deploy request. The local
    // deploy type goes with the bootstrap copied into dep/layer/func below. The executable test
    // later edits this text by exact match, so a change to the type or deployType lines has to be
    // made there too.
    Write("config/config.yaml",
          "commandLine:\n  logDir: " + (root_ / "log").string() +
              "\n  isLoaded: true\n"
              "runtime:\n  type: custom\n  rpcPort: 31000\n  runtimeLogDir: /tmp\n"
              "  urn: zd:cn:vqk:t1:function:0-svc-fn:$latest\n"
              "  rmconfig:\n    runtimeconfigs:\n      custom-runtime:\n        port: " +
              std::to_string(apiPort_) + "\ndeployment:\n  depDir: " + (root_ / "dep").string() +
              "\n  deployType: local\n  storageType: local\n  codePackage:\n"
              "    fileCountsMax: 1\n    zipFileSizeMaxMB: 1\n"
              "    unzipFileSizeMaxMB: 1\n    dirDepthMax: 1\n"
              "server:\n  readTimeout: 5\n  writeTimeout: 5\n  port: " +
              std::to_string(healthPort_) +
              "\n  maxHeaderBytes: 65536\n  ioReadTimeout: 5\n"
              "etcd:\n  servers: [\"127.0.0.1:1\"]\n"
              "invokeServer:\n  port: 1\n");
    // Has the name of the marker that the server's IsLoaded looks for, which counts in the health
    // check only while the status is still waiting.
    Write("dep/__loaded__", "");
    fs::copy_file(TW_BOOTSTRAP, root_ / "dep/layer/func/bootstrap");
    ::chmod((root_ / "dep/layer/func/bootstrap").c_str(), 0755);
  }
  void TearDown() override {
    // Still positive only when a test stopped early, since each test sets pid_ to -1 once it has
    // waited for the worker. The worker goes before the scheduler and the directory, both of which
    // it uses while it runs.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)process::WaitExit(pid_, 2s);
    }
    server_->Shutdown();
    fs::remove_all(root_);
  }
  // Replaces the whole file if it exists; its directory must already be there. The temporary
  // stream closes at the end of its statement, so the text is on file before the mode is set.
  void Write(const std::string& rel, const std::string& text) {
    std::ofstream(root_ / rel, std::ios::binary) << text;
    ::chmod((root_ / rel).c_str(), 0644);
  }
  // Starts the real worker binary and returns without waiting for it to be ready; tests follow its
  // progress with AwaitLog.
  void Launch() {
    std::vector<std::string> args = {TASKWEAVE_BINARY,
                                     "--module",
                                     "worker",
                                     "--config",
                                     (root_ / "config/config.yaml").string(),
                                     "--log_config_path",
                                     (root_ / "config/log.json").string(),
                                     "--local_scheduler_port",
                                     std::to_string(lsPort_),
                                     "--worker_agent_port",
                                     std::to_string(http::FreePort())};
    process::SpawnOptions spawn;
    spawn.env = {
        {"POD_IP", "127.0.0.1"},
        {"HOST_IP", "127.0.0.1"},
        {"NODE_ID", "node-1"},
        {"RUNTIME_TYPE", runtimeType_},
        {"PATH", "/usr/bin:/bin"},
        {"TW_CUSTOM_RUNTIME_CONFIG", (root_ / "config/custom-runtime-config.yaml").string()},
        {"TW_CUSTOM_RUNTIME_JSON", (root_ / "config/runtime.json").string()}};
    for (const auto& kv : extraEnv_) spawn.env.push_back(kv);
    // The child gets just the variables listed here, so settings in the tester's own shell cannot
    // change the result.
    spawn.replaceEnv = true;
    pid_ = process::Spawn(args, spawn);
  }
  // Rereads the whole log on each call. If the file does not exist yet, the result is an empty
  // string, which lets AwaitLog begin polling before the worker has written anything.
  std::string RunLog() {
    std::ifstream in(root_ / "log/worker-run.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Looks for the text every 20 ms until the timeout. It searches from the start of the log, so a
  // line written before the call counts as well.
  bool AwaitLog(const std::string& part, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (RunLog().find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  fs::path root_;
  CountingLocalScheduler ls_;
  std::unique_ptr<grpc::Server> server_;
  int lsPort_ = 0;
  std::uint16_t healthPort_ = 0;
  std::uint16_t apiPort_ = 0;
  // The running worker, or -1 when there is none for TearDown to kill.
  pid_t pid_ = -1;
  std::string runtimeType_ = "custom";
  std::vector<std::pair<std::string, std::string>> extraEnv_;
};

TEST_F(CustomKindBinaryTest, BootstrapReachesReadyAndItsEndEndsTheWorker) {
  Write("dep/layer/func/bootstrap.env", "TW_READY_PATH=/ready\nTW_POLLS=1\nTW_POLL_MAX_TIME=2\n");
  Launch();
  // ReloadFunction logs this line after it has left the waiting status, so the __loaded__ file no
  // longer decides the health answer checked below.
  ASSERT_TRUE(AwaitLog("succeed to created the invoke server and load function", 10s)) << RunLog();
  // Logged by the readiness probe's own thread: not always before the line above.
  EXPECT_TRUE(AwaitLog("custom runtime ready", 10s)) << RunLog();
  // Restarted with isLoaded in its file, the worker reports itself for a restart.
  auto health = http::Fetch(healthPort_, "GET", "/healthz");
  ASSERT_TRUE(health) << health.error().Text();
  EXPECT_EQ(health->status, 500);
  // The bootstrap's one poll ends after 2 s, then the bootstrap, then the worker.
  EXPECT_EQ(process::WaitExit(pid_, 10s), 0) << RunLog();
  // Keeps TearDown from signalling this number, which the system may give to another process once
  // the worker has been reaped.
  pid_ = -1;
  EXPECT_NE(RunLog().find("custom process status: exit status 0, exit code: 0"), std::string::npos);
  EXPECT_NE(RunLog().find("the runtime processed the exit signal and started to graceful exit"),
            std::string::npos);
  std::lock_guard lock(ls_.mu);
  EXPECT_EQ(ls_.registered, 1);
  EXPECT_EQ(ls_.unregistered, 1);
}

// With no TW_POLLS limit in its environment file, the bootstrap is not told to stop after one poll
// as in the test above; here the end comes from the SIGTERM sent to the worker.
TEST_F(CustomKindBinaryTest, StopSignalEndsTheBootstrapsGroup) {
  Write("dep/layer/func/bootstrap.env",
        "TW_READY_PATH=/ready\nTW_REPORT=" + (root_ / "report").string() + "\n");
  Launch();
  ASSERT_TRUE(AwaitLog("succeed to created the invoke server and load function", 10s)) << RunLog();
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(process::WaitExit(pid_, 10s), 0) << RunLog();
  pid_ = -1;
  // The bootstrap (and the poll it waits in) did not outlive the worker.
  EXPECT_TRUE(AwaitLog("custom process status: signal: terminated", 1s) ||
              RunLog().find("exit code: -1") != std::string::npos)
      << RunLog();
  // The user id is expected on the report's first line. It is compared only under root, because an
  // unprivileged worker cannot switch to another user.
  std::ifstream in(root_ / "report");
  std::string uidLine;
  std::getline(in, uidLine);
  if (::geteuid() == 0) {
    EXPECT_EQ(uidLine, "uid=1003");
  }
}

// The executable kind: the worker fetches the executable (a plain object, not an archive) from
// the object store into <depDir>/layer/func, starts it and ends when it ends.
TEST_F(CustomKindBinaryTest, ExecutableKindRunsTwbinAndItsEndEndsTheWorker) {
  // The same bytes serve twice: as the object the store returns and as the input of the checksum
  // written to the configuration.
  std::ifstream bin(TW_TWBIN, std::ios::binary);
  std::stringstream bytes;
  bytes << bin.rdbuf();
  auto store = test::support::objstore::ScriptedFake::Start();
  ASSERT_TRUE(store) << store.error().Text();
  (*store)->SetDefault(test::support::objstore::FakeReply::Status(200, "OK", bytes.str()));
  const std::string exe = (root_ / "dep/layer/func/twbin.bin").string();
  // The executable is told to end by itself with code 3, a value that differs from the worker's
  // own 0, so the two cannot be confused in the checks at the end.
  Write("dep/layer/func/twbin.bin.args",
        "--exit-after 1500 --code 3 --report " + (root_ / "report").string());
  std::string conf;
  {
    std::ifstream in(root_ / "config/config.yaml");
    std::stringstream ss;
    ss << in.rdbuf();
    conf = ss.str();
  }
  // Changes the first match only. The text must be present: otherwise find returns npos and
  // std::string::replace throws std::out_of_range.
  auto replace = [&](const std::string& from, const std::string& to) {
    conf.replace(conf.find(from), from.size(), to);
  };
  // Object store keys under a work key of the test's own key files.
  auto keys = test::support::keys::WriteWorkKeyFiles((root_ / "keys").string());
  ASSERT_TRUE(keys) << keys.error().Text();
  const std::string& workKey = keys->workKeys.at("jvmqxd-cqg");
  auto ak = common::crypto::Encrypt("access", workKey);
  auto sk = common::crypto::Encrypt("secret", workKey);
  ASSERT_TRUE(ak && sk);
  // Overwrites the key files from SetUp with values encrypted under the work key made above.
  Write("resource/s3-storage-ak", *ak);
  Write("resource/s3-storage-sk", *sk);
  // Launch appends these to the child's environment, so they have to be set before it runs.
  extraEnv_ = {{"ResourcePath", keys->resourceDir}, {"ZD_KEY_COMPONENT_FILE", keys->componentFile}};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned mdLen = 0;
  const std::string body = bytes.str();
  // SHA-256 sets mdLen to 32, which becomes 64 hex digits in codeSha256.
  EVP_Digest(body.data(), body.size(), md, &mdLen, EVP_sha256(), nullptr);
  const std::string sha =
      common::crypto::EncodeHex(std::string_view(reinterpret_cast<const char*>(md), mdLen));
  replace("type: custom\n", "type: cppbin\n  entryFile: " + exe + "\n  codeSha256: " + sha + "\n");
  // The full key name matters: a search for "local" alone could hit another setting, while this
  // leaves "storageType: local" as it is.
  replace("deployType: local\n",
          "deployType: s3\n  bucketID: bucket\n  objectID: twbin.bin\n"
          "  s3Config:\n    endpoint: " +
              (*store)->Endpoint() + "\n");
  Write("config/config.yaml", conf);
  // Passed on as RUNTIME_TYPE, in step with the type just written to config.yaml.
  runtimeType_ = "cppbin";
  Launch();
  ASSERT_TRUE(AwaitLog("succeed to created the invoke server and load function", 10s)) << RunLog();
  // The executable writes its report (renamed into place) once it runs, which can be after the
  // worker's line.
  for (int i = 0; i < 500 && !fs::exists(root_ / "report"); ++i) std::this_thread::sleep_for(20ms);
  std::ifstream report(root_ / "report");
  std::string line;
  std::map<std::string, std::string> r;
  while (std::getline(report, line)) {
    // Splits at the first equals sign, so "uid=1003" is stored as r["uid"] = "1003"; a line
    // without one is skipped.
    auto eq = line.find('=');
    if (eq != std::string::npos) r[line.substr(0, eq)] = line.substr(eq + 1);
  }
  if (::geteuid() == 0) {
    EXPECT_EQ(r["uid"], "1003");
  }
  // A process whose group id equals its own id leads its group, so a signal to that group reaches
  // it and its children without touching the worker.
  EXPECT_EQ(r["pgid"], r["pid"]);
  // The worker ends with 0 although the executable ended with 3; that 3 is visible only in the log
  // line checked below.
  EXPECT_EQ(process::WaitExit(pid_, 10s), 0) << RunLog();
  pid_ = -1;
  EXPECT_NE(RunLog().find("cpp process status: exit status 3, exit code: 3"), std::string::npos)
      << RunLog();
  std::lock_guard lock(ls_.mu);
  EXPECT_EQ(ls_.unregistered, 1);
}

}  // namespace
}  // namespace taskweave::cmd::worker::agent
