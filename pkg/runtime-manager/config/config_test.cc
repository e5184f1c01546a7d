/*
 * Tests the range checks, the rewriting of directories, the JSON loading and the process-wide
 * record of the runtime manager's configuration. The check tests build their records in memory
 * through WithInitial, while the load tests write small JSON files into a directory of their own
 * and read them back. GetConfig keeps its first result for the life of the process, so a single
 * test calls it, and that test has to pass the good file first.
 */
#include "pkg/runtime-manager/config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "test/support/logging/log_capture.h"

namespace taskweave::runtime_manager::config {
namespace {

// RetryTimes stays 0, which is in range, so a record made here can fail only for one of the three
// numbers passed in.
Config WithInitial(std::int32_t initialPort, long long portNum, std::int32_t serverPort) {
  Config c;
  c.PortNum = portNum;
  c.ServerPort = serverPort;
  c.RuntimeConfigs["initial"].Port = initialPort;
  return c;
}

TEST(RuntimeManagerConfigTest, CheckRuntimeConfigInOrder) {
  struct Case {
    const char* name;
    Config c;
    const char* want;  // "" for success
  };
  Config negativeRetry = WithInitial(70000, 0, 70000);  // every later check would fail too
  negativeRetry.RetryTimes = -1;
  // PortNum 1 gets past the portNum check. The map has no "initial" entry and ServerPort is 0, and
  // the serverPort error must win over the start port error.
  Config noInitial;
  noInitial.PortNum = 1;
  // The upper bound applies to the initial port plus portNum: 62535 + 3000 = 65535 passes, 62536 +
  // 3000 = 65536 fails. A serverPort equal to the initial port is refused as well.
  const Case cases[] = {
      {"negative retries first", negativeRetry, "retryTimes is invalid"},
      {"portNum 0", WithInitial(20000, 0, 8080), "portNum is invalid"},
      {"portNum 3000", WithInitial(20000, 3000, 8080), ""},
      {"portNum 3001", WithInitial(20000, 3001, 8080), "portNum is invalid"},
      {"serverPort 65536", WithInitial(20000, 10, 65536), "serverPort is invalid"},
      {"serverPort equals initial", WithInitial(20000, 10, 20000), "serverPort is invalid"},
      {"no initial and serverPort 0", noInitial, "serverPort is invalid"},
      {"sum 65535", WithInitial(62535, 3000, 8080), ""},
      {"sum 65536", WithInitial(62536, 3000, 8080), "runtime start port is invalid"},
      {"initial above 65535", WithInitial(65536, 1, 8080), "runtime start port is invalid"},
  };
  for (const auto& tc : cases) {
    auto st = CheckRuntimeConfig(tc.c);
    if (std::string(tc.want).empty()) {
      EXPECT_TRUE(st) << tc.name << ": " << (st ? "" : st.error().Text());
    } else {
      // This has to be an ASSERT, because error() in the next line needs a failed status.
      ASSERT_FALSE(st) << tc.name;
      EXPECT_EQ(st.error().Text(), tc.want) << tc.name;
    }
  }
}

TEST(RuntimeManagerConfigTest, PassingCheckMakesDirectoriesAbsolute) {
  std::string runtimeDir = "rt/./dir/";
  std::string logsDir = "/home/zduser/";
  Config c = WithInitial(20000, 10, 8080);
  c.RetryTimes = -1;
  ASSERT_FALSE(CheckRuntimeConfig(c, {&runtimeDir, &logsDir}));
  EXPECT_EQ(runtimeDir, "rt/./dir/");  // a failed check leaves them as they are

  c.RetryTimes = 0;
  ASSERT_TRUE(CheckRuntimeConfig(c, {&runtimeDir, &logsDir}));
  // The relative path gets the current directory in front and loses its "." segment and its last
  // slash; the path that was absolute already only loses the slash.
  EXPECT_EQ(runtimeDir, std::filesystem::current_path().string() + "/rt/dir");
  EXPECT_EQ(logsDir, "/home/zduser");
}

class LoadConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID and the test name keep runs side by side, and the tests of one run, out of
    // each other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("rmconfig-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text) {
    auto p = dir_ / name;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before its path is returned.
    std::ofstream(p) << text;
    return p.string();
  }
  std::filesystem::path dir_;
};

TEST_F(LoadConfigTest, ReadsEveryKeyAndLeavesTheRestZero) {
  auto path = Write("rm.json", R"({"LokiPath":"/loki","portNum":100,"retryTimes":3,
    "serverPort":21006,"recycleLog":-1,"metricsCollectorType":"cgroup","useNewRuntimePath":true,
    "runtimeConfigs":{"initial":{"port":31000},"java8":{"enable":true,"customArgs":["-Xmx1g"],
    "addition":{"a":"b"},"traceMasterAddress":"t:1"}}})");
  auto c = LoadConfig(path);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->LokiPath, "/loki");
  EXPECT_EQ(c->PortNum, 100);
  EXPECT_EQ(c->RetryTimes, 3);
  EXPECT_EQ(c->ServerPort, 21006);
  EXPECT_EQ(c->RecycleLog, -1);
  EXPECT_EQ(c->MetricsCollectorType, "cgroup");
  EXPECT_TRUE(c->UseNewRuntimePath);
  EXPECT_EQ(c->RuntimeConfigs.at("initial").Port, 31000);
  const auto& java = c->RuntimeConfigs.at("java8");
  EXPECT_TRUE(java.Enable);
  EXPECT_EQ(java.CustomArgs, std::vector<std::string>{"-Xmx1g"});
  EXPECT_EQ(java.Addition.at("a"), "b");
  EXPECT_EQ(java.TraceMasterAddress, "t:1");

  // An empty object loads although its portNum of 0 would fail CheckRuntimeConfig: the range
  // checks are no part of loading.
  auto empty = LoadConfig(Write("empty.json", "{}"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Config{});
}

TEST_F(LoadConfigTest, FailuresAreLoggedWithTheirOwnText) {
  struct Case {
    std::string path;
    const char* logged;
  };
  // The three cases are a missing file, JSON that breaks off and a value of the wrong type; the
  // last two share one text.
  const Case cases[] = {
      {(dir_ / "missing.json").string(), "failed to read runtime manager config with error: open "},
      {Write("bad.json", "{\"portNum\":"),
       "failed to unmarshal the runtime manager config json file, error: "},
      {Write("type.json", R"({"portNum":"x"})"),
       "failed to unmarshal the runtime manager config json file, error: "},
  };
  for (const auto& tc : cases) {
    // A new capture for each case keeps the count of 1 from including the messages of earlier
    // cases.
    test::support::logging::LogCapture capture;
    EXPECT_FALSE(LoadConfig(tc.path)) << tc.path;
    EXPECT_EQ(capture.Count(tc.logged), 1) << capture.Text();
  }
}

// The process-wide record: the first call decides, later paths are ignored.
TEST_F(LoadConfigTest, GetConfigKeepsTheFirstResult) {
  auto good = Write("rm.json", R"({"portNum":7})");
  auto first = GetConfig(good);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->PortNum, 7);
  auto second = GetConfig((dir_ / "missing.json").string());
  ASSERT_TRUE(second);
  // Compares the pointers, not the contents: both calls must return the very same record.
  EXPECT_EQ(*second, *first);
}

}  // namespace
}  // namespace taskweave::runtime_manager::config
