/*
 * Checks the URN table, the choice of log directory, the exact bytes of the log lines and the
 * forwarding of process output. The fixture gives each test its own temporary directory and a fake
 * environment. Most checks use local objects, but one test also creates the process-wide logger,
 * whose state lasts until the program ends.
 */
#include "pkg/worker/functionlog/functionlog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "test/support/logging/log_capture.h"

namespace taskweave::worker::functionlog {
namespace {

namespace fs = std::filesystem;
constexpr const char* kURN = "zd:cn:biz:tenant42:function:0@svc@fn:latest";

class FunctionLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process ID and test name together keep parallel runs and neighbouring tests out of each
    // other's files.
    dir_ = fs::temp_directory_path() /
           ("funclog-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  common::utils::EnvLookup Env() {
    // Reads env_ at the time of the call, so a test can change it between two lookups.
    return [this](const char* name) {
      auto it = env_.find(name);
      return it == env_.end() ? std::string() : it->second;
    };
  }
  fs::path dir_;
  std::map<std::string, std::string> env_;
};

TEST_F(FunctionLogTest, URNTable) {
  urn::URNTable t;
  test::support::logging::LogCapture capture;
  ASSERT_TRUE(t.AddRuntimeURN("rt-1", kURN));
  auto again = t.AddRuntimeURN("rt-1", "zd:cn:biz:other:function:f:1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "runtime ID rt-1 exists");
  // The refused second URN has not replaced the first; its tenant would have been "other".
  EXPECT_EQ(t.GetRuntimeURN("rt-1")->TenantID, "tenant42");

  EXPECT_FALSE(t.AddRuntimeURN("rt-2", "a:b:c:d:e"));
  EXPECT_EQ(capture.Count("failed to parse function urn, error: "), 1);
  // A URN that does not parse is not stored, so the ID looks as if it had never been added.
  EXPECT_EQ(t.GetRuntimeURN("rt-2").error().Text(), "not found runtime ID rt-2");
  t.DeleteRuntimeURN("rt-1");
  EXPECT_FALSE(t.GetRuntimeURN("rt-1"));
}

TEST_F(FunctionLogTest, DirectoryChoice) {
  config::Configuration c;
  // The trailing slash is deliberate input: the expected directory has none.
  c.CommandLine.LogDir = (dir_ / "log/").string();
  c.Runtime.RuntimeID = "rt-7";
  struct Case {
    const char* name;
    bool multi;
    std::string envDir;
    std::string want;
  };
  const Case cases[] = {
      {"logDir", false, "", (dir_ / "log").string()},
      {"logDir, multi-runtime", true, "", (dir_ / "log/rt-7").string()},
      {"function-log wins", false, (dir_ / "flog").string(), (dir_ / "flog").string()},
      {"function-log, multi-runtime", true, (dir_ / "flog").string(),
       (dir_ / "flog/rt-7").string()},
  };
  for (const auto& tc : cases) {
    c.MultiRtMode = tc.multi;
    // An empty string counts as not set, which is how the first two rows fall back to the log
    // directory.
    env_["function-log"] = tc.envDir;
    auto got = FunctionLogDir(c, Env());
    ASSERT_TRUE(got) << tc.name;
    EXPECT_EQ(*got, tc.want) << tc.name;
  }
  c.MultiRtMode = false;
  // A relative directory is resolved against the current one.
  c.CommandLine.LogDir = "rel";
  env_.clear();
  EXPECT_EQ(*FunctionLogDir(c, Env()), (fs::current_path() / "rel").string());
}

TEST_F(FunctionLogTest, LineLayoutAndFirstLoggerKept) {
  urn::URNTable urns;
  ASSERT_TRUE(urns.AddRuntimeURN("rt-1", kURN));
  config::Configuration c;
  c.CommandLine.LogDir = dir_.string();
  c.Runtime.RuntimeID = "rt-1";
  c.Runtime.FuncLogLevel = "INFO";
  env_["PodName"] = "pod-a";
  auto l = NewFunctionLogger(c, urns, Env());
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ((*l)->LogLevel(), "INFO");
  (*l)->Writer().Debug("hello \"x\"", common::logger::Int("n", 3));
  (*l)->Writer().Warnf("w %d", 1);
  // The logger is still open here, so this also requires each line to reach the file without a
  // close.
  std::ifstream in(dir_ / kFunctionLogFile);
  std::stringstream ss;
  ss << in.rdbuf();
  // The debug line is expected although the level is INFO, because the stored level does not
  // filter. Tenant and PodName are bound to the writer and come before the call's own field n.
  EXPECT_EQ(
      ss.str(),
      "{\"Level\":\"DEBUG\",\"Message\":\"hello \\\"x\\\"\",\"Tenant\":\"tenant42\","
      "\"PodName\":\"pod-a\",\"n\":3}\n"
      "{\"Level\":\"WARN\",\"Message\":\"w 1\",\"Tenant\":\"tenant42\",\"PodName\":\"pod-a\"}\n");
  (*l)->SetLogLevel("DEBUG");
  EXPECT_EQ((*l)->LogLevel(), "DEBUG");

  // Unknown runtime: no logger.
  c.Runtime.RuntimeID = "rt-9";
  // Created only now, so it counts just the failure of the next call.
  test::support::logging::LogCapture capture;
  EXPECT_FALSE(NewFunctionLogger(c, urns, Env()));
  EXPECT_EQ(capture.Count("failed to get function URN, error: not found runtime ID rt-9"), 1);

  // The process-wide logger: the first configuration decides.
  ASSERT_TRUE(urn::FuncURNMgr().AddRuntimeURN("rt-pw", kURN));
  config::Configuration first = c;
  // Replaces the unknown rt-9 that the copy brought along. GetFunctionLogger looks in the
  // process-wide table, not in the local urns, hence the separate registration above.
  first.Runtime.RuntimeID = "rt-pw";
  first.FunctionCapability = 1;
  auto a = GetFunctionLogger(first);
  // Checks for an error and for a null pointer, since a call after a failed creation returns null
  // without an error.
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->FunctionCapability(), 1);
  config::Configuration second = first;
  // A different directory that must have no effect: the logger from the first call is returned and
  // still points to dir_. As it is never reset, another test in this program that calls
  // GetFunctionLogger would share it.
  second.CommandLine.LogDir = (dir_ / "other").string();
  auto b = GetFunctionLogger(second);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->get(), a->get());
  EXPECT_EQ((*b)->Directory(), dir_.string());
}

TEST_F(FunctionLogTest, STDLoggerWrite) {
  STDLogger s;
  std::string got;
  // Counted separately because a callback with empty text would leave got unchanged and go
  // unnoticed.
  int calls = 0;
  s.RegisterLogCallback([&](std::string_view t) {
    got.append(t);
    ++calls;
  });
  EXPECT_EQ(*s.Write(""), 0u);
  EXPECT_EQ(calls, 0);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(*s.Write("hello"), 5u);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "hello");
  EXPECT_EQ(got, "hello");
  EXPECT_EQ(calls, 1);
  // Without a callback the text is still printed and its length returned.
  STDLogger none;
  EXPECT_EQ(*none.Write("x"), 1u);
}

}  // namespace
}  // namespace taskweave::worker::functionlog
