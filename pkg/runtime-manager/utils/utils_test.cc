/*
 * Exercises the runtime manager helpers with tables of inputs, environment changes and temporary
 * files. Log output is captured where the message or the number of messages is part of the
 * behaviour. File names include the process ID, which keeps test processes running at the same
 * time apart.
 */
#include "pkg/runtime-manager/utils/utils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "test/support/logging/log_capture.h"

namespace u = taskweave::runtime_manager::utils;
namespace fs = std::filesystem;
using taskweave::test::support::logging::LogCapture;

namespace {

TEST(RuntimeManagerUtilsTest, JobIDs) {
  struct Case {
    const char* in;
    const char* fromTrace;
    const char* fromJob;
  };
  // The same inputs go through both rules. "abc-42-span-x" fails the trace rule for its third part
  // but still yields "42" as a job ID, and "a--trace-" shows that an empty second part is returned
  // rather than replaced by "job".
  const Case cases[] = {
      {"abc-42-trace-x", "42", "42"}, {"abc-42-trace", "job", "42"}, {"abc-42-span-x", "job", "42"},
      {"job-7f3a", "job", "7f3a"},    {"nodash", "job", "job"},      {"", "job", "job"},
      {"a-b-c", "job", "b"},          {"a--trace-", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(u::GetJobIDFromTraceID(c.in), c.fromTrace) << c.in;
    EXPECT_EQ(u::GetJobIDFromJob(c.in), c.fromJob) << c.in;
  }
}

TEST(RuntimeManagerUtilsTest, PodAddressFallsBackWithOneLogPerCall) {
  ::unsetenv("POD_IP");
  LogCapture capture;
  auto [rpc, grpc] = u::GetRuntimeProcessAddress(5000, 5001);
  EXPECT_EQ(rpc, "127.0.0.1:5000");
  EXPECT_EQ(grpc, "127.0.0.1:5001");
  // Two entries, because the pod address is read once for each of the two addresses.
  EXPECT_EQ(capture.Count("failed to get pod IP from env POD_IP"), 2);
  ::setenv("POD_IP", "10.0.0.7", 1);
  EXPECT_EQ(u::GetRuntimeProcessAddress(1, 2).second, "10.0.0.7:2");
  ::unsetenv("POD_IP");
}

TEST(RuntimeManagerUtilsTest, LdLibraryPathReadOnce) {
  ::setenv("LD_LIBRARY_PATH", "/first", 1);
  // Compared with the first result rather than with "/first", since the value may already have
  // been cached by an earlier call in the same process.
  const std::string first = u::GetLdLibraryPathEnv();
  ::setenv("LD_LIBRARY_PATH", "/second", 1);
  EXPECT_EQ(u::GetLdLibraryPathEnv(), first);
}

TEST(RuntimeManagerUtilsTest, LogLevelTable) {
  const fs::path dir = fs::temp_directory_path() / ("rtmutils" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const struct {
    std::string level;
    // Matching is exact: "debug" and "FATAL" follow "ERROR" and must bring the level back to INFO.
    std::string want;
  } cases[] = {{"DEBUG", "DEBUG"}, {"WARN", "WARN"},  {"ERROR", "ERROR"},
               {"debug", "INFO"},  {"FATAL", "INFO"}, {"INFO", "INFO"}};
  for (const auto& c : cases) {
    // The temporary stream is destroyed at the end of the statement, so the file is written and
    // closed before SetLogLevel reads it.
    std::ofstream(dir / "log.json")
        << R"({"filepath":")" << (dir / "logs").string() << R"(","level":")" << c.level << R"("})";
    u::SetLogLevel((dir / "log.json").string());
    EXPECT_EQ(u::GetLogLevel(), c.want) << c.level;
  }
  u::SetLogLevel((dir / "missing.json").string());
  EXPECT_EQ(u::GetLogLevel(), "INFO");
  std::ofstream(dir / "bad.json") << "{";
  // Created after the missing-file call, so the single expected message belongs to the malformed
  // file.
  LogCapture capture;
  u::SetLogLevel((dir / "bad.json").string());
  EXPECT_EQ(u::GetLogLevel(), "INFO");
  EXPECT_EQ(capture.Count("failed to get log config, error :"), 1);
  fs::remove_all(dir);
}

TEST(RuntimeManagerUtilsTest, ExistsAndRead) {
  LogCapture capture;
  const std::string file = fs::temp_directory_path() / ("rtmexists" + std::to_string(::getpid()));
  EXPECT_FALSE(u::Exists(file));
  EXPECT_EQ(capture.Count("the path does not exist"), 1);
  auto missing = u::ReadStringValueFromFile(file);
  ASSERT_FALSE(missing);
  // Pins the full error text, including the operation and the path.
  EXPECT_EQ(missing.error().Text(), "open " + file + ": no such file or directory");
  std::ofstream(file) << "150000\n";
  EXPECT_TRUE(u::Exists(file));
  // A directory counts as existing too.
  EXPECT_TRUE(u::Exists(fs::temp_directory_path().string()));
  EXPECT_EQ(*u::ReadStringValueFromFile(file), "150000\n");
  fs::remove(file);
}

TEST(RuntimeManagerUtilsTest, GoPathJoin) {
  // A leading slash in a later element does not restart the path; the doubled slash is collapsed.
  EXPECT_EQ(u::JoinPath({"/home/zduser", "/go/bin/goruntime"}), "/home/zduser/go/bin/goruntime");
  EXPECT_EQ(u::JoinPath({"/r/", "nodejs/wrapper.js"}), "/r/nodejs/wrapper.js");
  EXPECT_EQ(u::JoinPath({"", "a", "", "b/"}), "a/b");
  EXPECT_EQ(u::JoinPath({"", ""}), "");
  // "/a/../../b" climbs above the root, where the extra ".." is dropped, leaving "/b".
  EXPECT_EQ(u::JoinPath({"/a", "../../b"}), "/b");
  EXPECT_EQ(u::CleanPath("a/../.."), "..");
  EXPECT_EQ(u::CleanPath("./"), ".");
}

TEST(RuntimeManagerUtilsTest, SingleSegment) {
  // "..a" is accepted because only the exact names "." and ".." are refused.
  for (const char* ok : {"abc", "r-1", "a.b", "..a"}) EXPECT_TRUE(u::IsSingleSegment(ok)) << ok;
  for (const char* bad : {"", ".", "..", "a/b", "/a", "../x"}) {
    EXPECT_FALSE(u::IsSingleSegment(bad)) << bad;
  }
}

}  // namespace
