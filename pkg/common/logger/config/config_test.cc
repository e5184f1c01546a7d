/*
 * Tests loading and validation of the log configuration through its public functions. The
 * CoreInfoTest fixture gives each test its own temporary directory, where Write stores a JSON text
 * as log.json and Config builds a valid text that a test extends. Most cases then call GetCoreInfo
 * on that file, which exercises reading, parsing, validation and directory creation together. The
 * two plain tests at the end call the validators directly and touch no files.
 */
#include "pkg/common/logger/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace config = taskweave::common::logger::config;
namespace fs = std::filesystem;

namespace {

class CoreInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests apart when several test processes run at the
    // same time.
    dir_ = fs::temp_directory_path() /
           ("tw-logcfg-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string& json) {
    auto path = dir_ / "log.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the path is handed out. Opening it truncates, so a second Write replaces the
    // first text.
    std::ofstream(path) << json;
    return path.string();
  }
  // A valid configuration with `extra` members appended (each starting with a comma).
  std::string Config(const std::string& extra, const std::string& filepath = "") {
    // The default "logs" directory is not created by SetUp, so its existence after a load shows
    // that GetCoreInfo made it.
    return R"({"filepath":")" + (filepath.empty() ? (dir_ / "logs").string() : filepath) +
           R"(","level":"INFO")" + extra + "}";
  }
  fs::path dir_;
};

// Besides comparing with DefaultCoreInfo(), the test spells out the values, so an accidental
// change of a default is noticed.
TEST_F(CoreInfoTest, MissingFileGivesDefaultsWithoutError) {
  auto info = config::GetCoreInfo((dir_ / "absent.json").string());
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, config::DefaultCoreInfo());
  EXPECT_EQ(info->FilePath, "/home/zd/log");
  EXPECT_EQ(info->Rolling, (config::RollingInfo{400, 1, 1, true}));
  EXPECT_EQ(info->Level, "INFO");
  EXPECT_EQ(info->Tick, 10);
  EXPECT_EQ(info->First, 10);
  EXPECT_EQ(info->Thereafter, 5);
  EXPECT_FALSE(info->Tracing);
  EXPECT_FALSE(info->Disable);
}

// Covers keys in mixed letter case, an unknown key holding a list, and a repeated "level": Config
// already writes "INFO" and the extra text adds "debug".
TEST_F(CoreInfoTest, ReadsTheRecordAsWrittenAndMakesTheDirectory) {
  auto info = config::GetCoreInfo(
      Write(Config(R"(,"rolling":{"maxsize":2,"maxbackups":3,"maxage":4,"compress":true},)"
                   R"("Tick":5,"FIRST":6,"thereafter":7,"tracing":true,"unknown":[1])"
                   R"(,"level":"debug")")));
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->Rolling, (config::RollingInfo{2, 3, 4, true}));
  EXPECT_EQ(info->Level, "debug");  // the last duplicate wins
  EXPECT_EQ(info->Tick, 5);
  EXPECT_EQ(info->First, 6);
  EXPECT_EQ(info->Thereafter, 7);
  EXPECT_TRUE(info->Tracing);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "logs").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask 0027 selects group write and all rights of others. Mode 0750 gives 0, while 0770
  // would give 0020; a stricter umask passes as well.
  EXPECT_EQ(st.st_mode & 0027, 0u);  // 0750 at most
}

// The text has just a file path and a level, so this also shows that rolling and sampling values
// may be left out.
TEST_F(CoreInfoTest, OmittedKeysAreZeroNotDefaults) {
  auto info = config::GetCoreInfo(Write(Config("")));
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_FALSE(info->Rolling.has_value());
  EXPECT_EQ(info->Tick, 0);
  EXPECT_EQ(info->First, 0);
  EXPECT_EQ(info->Thereafter, 0);
}

// Expects failures from each stage: malformed JSON, wrong value types, missing or out-of-range
// fields and refused paths. A rolling section without "maxage" fails because the omitted number is
// read as zero.
TEST_F(CoreInfoTest, InvalidConfigurationsFail) {
  struct Case {
    std::string json;
    std::string error;  // empty: any error text
  };
  // Left open on purpose: the case that uses it supplies the last member and the closing brace.
  const std::string rolling = R"(,"rolling":{"maxsize":1,"maxbackups":1,"maxage":1,)";
  const Case cases[] = {
      {Config(rolling + R"("compress":false})"), ""},
      {Config(R"(,"rolling":{"maxsize":1,"maxbackups":1,"compress":true})"), ""},
      {Config(R"(,"rolling":{"maxsize":-1,"maxbackups":1,"maxage":1,"compress":true})"), ""},
      {Config(R"(,"tick":86401)"), ""},
      {Config(R"(,"tick":-1)"), ""},
      {Config(R"(,"first":20001)"), ""},
      {Config(R"(,"thereafter":1001)"), ""},
      {Config(R"(,"tick":1.5)"), ""},
      {Config(R"(,"tick":"10")"), ""},
      {Config(R"(,"disable":"yes")"), ""},
      {R"({"level":"INFO"})", "log file path is empty"},
      {R"({"filepath":"","level":"INFO"})", "log file path is empty"},
      {R"({"filepath":")" + dir_.string() + R"("})", ""},
      {R"({"filepath":")" + dir_.string() + R"(/a/../b","level":"INFO"})",
       "invalid file path, expect to be configured as an absolute path"},
      {R"({"filepath":"relative/dir","level":"INFO"})",
       "invalid file path, expect to be configured as an absolute path"},
      {R"({"filepath":)", ""},
      {"[]", ""},
  };
  for (const auto& c : cases) {
    auto info = config::GetCoreInfo(Write(c.json));
    // Must be fatal, since the lines below read the error, which a successful result does not
    // have.
    ASSERT_FALSE(info) << c.json;
    if (!c.error.empty()) {
      EXPECT_EQ(info.error().Text(), c.error) << c.json;
    }
  }
  // The upper bounds themselves are allowed.
  EXPECT_TRUE(
      config::GetCoreInfo(Write(Config(R"(,"tick":86400,"first":20000,"thereafter":1000)"))));
}

TEST_F(CoreInfoTest, UnreadablePathFails) {
  // Opening a directory for reading succeeds on Linux; it is the read that fails, so this reaches
  // the error path after open.
  EXPECT_FALSE(config::GetCoreInfo(dir_.string()));  // a directory
}

// The directory already exists here, so creation has to accept an existing path written with a
// final slash.
TEST_F(CoreInfoTest, TrailingSlashPasses) {
  auto info = config::GetCoreInfo(Write(Config("", dir_.string() + "/")));
  ASSERT_TRUE(info) << info.error().Text();
}

TEST(ValidateFilePathTest, Table) {
  struct Case {
    const char* path;
    bool ok;
  };
  const Case cases[] = {
      {"/var/log", true},  {"/var/log/", true},  {"/var/log/..", true},      {"/", true},
      {"relative", false}, {"/var//log", false}, {"/var/log/../log", false}, {"/var/./log", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto st = config::ValidateFilePath(c.path);
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.path;
    if (!st) {
      // Relative, empty and uncleaned paths are expected to share one message.
      EXPECT_EQ(st.error().Text(),
                "invalid file path, expect to be configured as an absolute path");
    }
  }
}

TEST(ValidateFieldsTest, SkipsThePathRule) {
  // `auto` makes a copy, so the edits below leave the process-wide defaults alone.
  auto info = config::DefaultCoreInfo();
  info.FilePath = "relative/dir";
  // A relative path passes here because the path rule is checked separately by ValidateFilePath.
  EXPECT_TRUE(config::ValidateFields(info));
  info.Level.clear();
  EXPECT_FALSE(config::ValidateFields(info));
}

}  // namespace
