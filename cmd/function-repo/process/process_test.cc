// Runs `taskweave --module function-repo` as a child process against a real etcd: its output
// lines, "/healthz", the stop on SIGTERM, failed start-ups, a bad option, and the loopback-only
// listener without mutual TLS.
#include "test/support/process/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "test/support/etcd/etcd_server.h"
#include "test/support/http/client.h"
#include "test/support/logging/log_file.h"

namespace taskweave::cmd::function_repo::process {
namespace {

namespace fs = std::filesystem;
namespace http = taskweave::test::support::http;
using namespace std::chrono_literals;
using taskweave::test::support::logging::ReadLogFile;

namespace proc = taskweave::test::support::process;

// One module process, its standard output and error in one file.
class Child {
 public:
  // The child gets only the variables in env, so a POD_IP or METADATA_PREFIX set around the test
  // run does not reach the module.
  Child(const fs::path& dir, std::vector<std::string> args, std::vector<std::string> env)
      : out_(dir / "output") {
    std::vector<std::string> argv{TASKWEAVE_BINARY, "--module", "function-repo"};
    argv.insert(argv.end(), args.begin(), args.end());
    proc::SpawnOptions o;
    o.logPath = out_.string();
    o.replaceEnv = true;
    for (const auto& e : env)
      o.env.emplace_back(e.substr(0, e.find('=')), e.substr(e.find('=') + 1));
    pid_ = proc::Spawn(argv, o);
  }
  // A failed ASSERT leaves the test early; the kill here keeps its child from running on.
  ~Child() { proc::Kill(pid_); }
  void Signal(int sig) { ::kill(pid_, sig); }
  int Wait(std::chrono::milliseconds limit = 10s) { return proc::WaitExit(pid_, limit); }
  std::string Output() const { return ReadLogFile(out_); }

 private:
  fs::path out_;
  pid_t pid_ = -1;
};

// Polls by connecting, since the child has no other way to tell the test it is ready. Refused
// dials are retried 500 times with 10 ms between them, so a child that never listens costs at
// least five seconds before the result is false.
bool WaitListening(uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    if (auto c = http::Client::Dial(port, nullptr, 1s)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class RepoProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test name keep the directories of parallel runs and of the single tests
    // apart; the removal below clears what an earlier run with the same pid left.
    dir_ = fs::path(::testing::TempDir()) /
           ("function-repo-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "logs");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a child can read it.
    std::ofstream(dir_ / "log.json")
        << R"({"filepath":")" << (dir_ / "logs").string() << R"(","level":"DEBUG"})";
    // Chosen before the child starts, because the number goes into its configuration and into the
    // output the tests expect.
    port_ = http::FreePort();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string WriteConfig(const std::string& etcd, const std::string& etcdExtra = "") {
    const std::string text =
        R"({"etcd":{"servers":[")" + etcd + R"("])" + etcdExtra +
        "},"
        R"("mutualTLSConfig":{"rootCAFile":"/nonexistent/ca.pem"},)"
        R"("function":{"package":{"zipFileSizeMaxMB":1,"ioReadTimeout":30000}},)"
        R"("trigger":{"type":[{"sourceProvider":"a","effect":"b","action":"c"}]},)"
        R"("bucket":[{"bucketId":"bk","businessId":"vqk"}],)"
        R"("runtimeType":["python3.9"],"compatibleRuntimeType":["python3.9"],)"
        R"("fileServer":{"storageType":"local","s3":{"endpoint":"127.0.0.1:9000"}},)"
        R"("urn":{"prefix":"zd","zone":"cn"},"server":{"port":)" +
        std::to_string(port_) + "}}";
    std::ofstream(dir_ / "config.json") << text;
    return (dir_ / "config.json").string();
  }
  std::unique_ptr<Child> Run(const std::string& config, std::string podIP = "127.0.0.1",
                             std::vector<std::string> extra = {}) {
    // The extra options go last, after the two paths that each child needs to find its test files.
    std::vector<std::string> args{"--config_path", config, "--log_config_path",
                                  (dir_ / "log.json").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<std::string> env{"POD_IP=" + podIP, "METADATA_PREFIX=/process-test"};
    return std::make_unique<Child>(dir_, args, env);
  }

  fs::path dir_;
  uint16_t port_ = 0;
};

TEST_F(RepoProcess, ServesUntilSigterm) {
  auto child = Run(WriteConfig(taskweave::test::support::etcd::SharedEtcd().Endpoint()));
  ASSERT_TRUE(WaitListening(port_)) << child->Output();
  auto health = http::Fetch(port_, "GET", "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "");
  auto api = http::Fetch(port_, "GET", "/function-repository/v1/functions/", "",
                         {{"x-business-id", "vqk"}, {"x-tenant-id", "t1"}});
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 200) << api->body;
  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait(), 0) << child->Output();
  // An exact comparison of both streams: one more line printed by the module, on standard error
  // too, fails the test.
  EXPECT_EQ(child->Output(),
            "starting...\nstarting router at 127.0.0.1:" + std::to_string(port_) + " ...\n");
  // Read after Wait, when the child has ended and can write no more lines.
  const std::string runLog = ReadLogFile(dir_ / "logs" / "function-repository-run.log");
  EXPECT_NE(runLog.find("received termination signal to shutdown"), std::string::npos) << runLog;
  EXPECT_NE(runLog.find("repository grace exit"), std::string::npos) << runLog;
}

TEST_F(RepoProcess, FailedStartsEndWithOneAndNoPort) {
  struct Case {
    std::string config;
    const char* logLine;
  };
  // The second entry writes config.json while the array is built, before the first child runs; the
  // first entry names a different file, which nobody creates.
  const Case cases[] = {
      {(dir_ / "absent.json").string(), "failed to init config, error: "},
      // The etcd client cannot be built: its TLS files do not exist.
      {WriteConfig("127.0.0.1:1", R"(,"sslEnable":true)"), "failed to init storage, error: "},
  };
  // The cases use one run log path, so each looks for a text that the other does not expect.
  for (const auto& c : cases) {
    auto child = Run(c.config);
    EXPECT_EQ(child->Wait(40s), 1) << child->Output();
    EXPECT_FALSE(http::Client::Dial(port_, nullptr, 200ms));
    const std::string runLog = ReadLogFile(dir_ / "logs" / "function-repository-run.log");
    EXPECT_NE(runLog.find(c.logLine), std::string::npos) << runLog;
  }
  // The port is taken: the listen failure is logged and the process ends with 1.
  {
    http::PortHolder taken;
    // The holder keeps the port bound to the end of this block. port_ must change before
    // WriteConfig below, which copies it into the configuration; the shared etcd lets the start
    // get as far as listening.
    port_ = taken.Port();
    auto child = Run(WriteConfig(taskweave::test::support::etcd::SharedEtcd().Endpoint()));
    EXPECT_EQ(child->Wait(), 1) << child->Output();
    const std::string runLog = ReadLogFile(dir_ / "logs" / "function-repository-run.log");
    EXPECT_NE(runLog.find("failed to listen on 127.0.0.1:" + std::to_string(port_) + ": "),
              std::string::npos)
        << runLog;
  }
  // An option of the launcher that the module does not define.
  auto bad = Run(WriteConfig("127.0.0.1:1"), "127.0.0.1", {"--cpu=5"});
  // Parsing the command line ends the process with 2, before a Repository is built, while a start
  // that fails returns 1. The message shows one dash although the option was given with two.
  EXPECT_EQ(bad->Wait(), 2);
  EXPECT_NE(bad->Output().find("flag provided but not defined: -cpu"), std::string::npos)
      << bad->Output();
}

TEST_F(RepoProcess, WithoutTLSOnlyLoopback) {
  // POD_IP names every interface: without mutual TLS the server still binds 127.0.0.1 only.
  auto child = Run(WriteConfig(taskweave::test::support::etcd::SharedEtcd().Endpoint()), "0.0.0.0");
  ASSERT_TRUE(WaitListening(port_)) << child->Output();
  const std::string runLog = ReadLogFile(dir_ / "logs" / "function-repository-run.log");
  EXPECT_NE(runLog.find("mutual TLS is off: serving on loopback only, address 127.0.0.1:" +
                        std::to_string(port_)),
            std::string::npos)
      << runLog;
  // The socket list is an extra check: where ss cannot be run, the log line above has to do.
  const auto ss = taskweave::test::support::process::Shell("ss -ltn");
  if (ss.status == 0) {
    // The trailing space ends the number, so that port 3000 is not found in an entry for 30001.
    const std::string port = ":" + std::to_string(port_) + " ";
    EXPECT_NE(ss.output.find("127.0.0.1" + port), std::string::npos) << ss.output;
    EXPECT_EQ(ss.output.find("0.0.0.0" + port), std::string::npos) << ss.output;
    // ss prints "*" for a socket bound to every address of both IP families, so this form is ruled
    // out beside 0.0.0.0.
    EXPECT_EQ(ss.output.find("*" + port), std::string::npos) << ss.output;
  }
  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait(), 0);
}

}  // namespace
}  // namespace taskweave::cmd::function_repo::process
