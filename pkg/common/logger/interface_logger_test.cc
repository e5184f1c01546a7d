/*
 * Tests the access logger through real files and its encoder directly. The fixture gives a test
 * its own directory and writes the JSON configuration there. The file tests build a logger from
 * it, write, call Sync and then read the log back; without Sync the lines could still sit in the
 * writer thread's buffer.
 */
#include "pkg/common/logger/interface_logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>

#include "test/support/logging/log_file.h"

namespace logger = taskweave::common::logger;
namespace fs = std::filesystem;

namespace {

using taskweave::test::support::logging::ReadLogFile;

// Whether text starts with a line stamp "[YYYY-MM-DD hh:mm:ss.mmm " followed by rest.
bool StartsWithStampedLine(std::string_view text, std::string_view rest) {
  // '#' stands for one digit; the other characters must match exactly.
  constexpr std::string_view kStamp = "[####-##-## ##:##:##.### ";
  // A shorter text is refused first, which keeps text[i] in range below.
  if (text.size() < kStamp.size()) return false;
  for (std::size_t i = 0; i < kStamp.size(); ++i) {
    const bool ok = kStamp[i] == '#' ? (text[i] >= '0' && text[i] <= '9') : text[i] == kStamp[i];
    if (!ok) return false;
  }
  return text.substr(kStamp.size()).starts_with(rest);
}

class InterfaceLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() /
           ("tw-acc-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    // Set before a logger is built, since the expected line carries this name in "[repo-5f6d]".
    setenv("HOSTNAME", "repo-5f6d", 1);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Writes over the same log.json at a repeated call and returns its path; with `rolling` the JSON
  // gains a "rolling" object, which selects the rotating writer.
  std::string WriteConfig(const std::string& level, bool rolling) {
    std::string json = R"({"filepath":")" + (dir_ / "app").string() + R"(","level":")" + level +
                       R"(")" +
                       (rolling ? R"(,"rolling":{"maxsize":1,"maxbackups":1,"maxage":1,)"
                                  R"("compress":true})"
                                : "") +
                       "}";
    std::ofstream(dir_ / "log.json") << json;
    return (dir_ / "log.json").string();
  }
  fs::path dir_;
};

TEST_F(InterfaceLoggerTest, DebugConfigurationWritesWholeMessages) {
  for (bool rolling : {false, true}) {
    SCOPED_TRACE(rolling ? "rotating writer" : "append-only file");
    logger::InterfaceEncoderConfig cfg{"FrontendInvoke", "POST", "", "", "", ""};
    // Would write the full path without a line number, so its output cannot be mistaken for the
    // short form checked below.
    cfg.EncodeCaller = [](std::string& out, const char* file, int) { out += file; };
    auto log = logger::NewInterfaceLogger(WriteConfig("DEBUG", rolling), "frontend-interface", cfg);
    ASSERT_TRUE(log) << log.error().Text();
    EXPECT_EQ(log->Config().ModuleName, "FrontendInvoke");
    // The caller's formatter is replaced by the short form.
    std::string caller;
    log->Config().EncodeCaller(caller, "/src/pkg/router/router.cc", 88);
    EXPECT_EQ(caller, "router/router.cc:88");
    // Message takes the line from its call site through default arguments, so the Write must stay
    // directly below this statement; a line inserted between them breaks the expected text.
    const int line = __LINE__ + 1;
    log->Write("biz01|tenant01|f1|$latest|trace9|200|12");
    const std::string big(5000, 'm');
    log->Write(big);
    log->Write("tab\there\nsecond line");
    ASSERT_TRUE(log->Logger().Sync());  // lines reach the file from the logger's writer thread
    std::string body = ReadLogFile(dir_ / "app" / "frontend-interface.log");
    // Write logs at debug level, yet the line reads INFO: this encoder prints that word whatever
    // the level.
    EXPECT_TRUE(
        StartsWithStampedLine(body, "INFO logger/interface_logger_test.cc:" + std::to_string(line) +
                                        "] [repo-5f6d] biz01|tenant01|f1|$latest|trace9|200|12\n"))
        << body.substr(0, 200);
    EXPECT_NE(body.find("] " + big + "\n"), std::string::npos);
    // Tab and newline arrive unescaped, so one message may span two lines of the file.
    EXPECT_NE(body.find("] tab\there\nsecond line\n"), std::string::npos);
    // The second round uses the same file name; left in place, the first round's lines would stand
    // at the start of `body`.
    fs::remove_all(dir_ / "app");
  }
}

TEST_F(InterfaceLoggerTest, InfoLevelWritesNothing) {
  auto log = logger::NewInterfaceLogger(WriteConfig("INFO", false), "wm-interface", {});
  ASSERT_TRUE(log);
  log->Write("dropped");
  ASSERT_TRUE(log->Logger().Sync());
  EXPECT_EQ(ReadLogFile(dir_ / "app" / "wm-interface.log"), "");  // created, never written
}

TEST_F(InterfaceLoggerTest, UnusableConfigurationGivesDefaults) {
  // An empty path, a missing one and a directory all mean the defaults: level info and a
  // rotating writer under /home/zd/log that is only opened by a first line, which never comes.
  for (const std::string& path : {std::string(), (dir_ / "absent.json").string(), dir_.string()}) {
    // The sink opens its file late, so building succeeds here even where the default directory
    // cannot be created.
    auto log = logger::NewInterfaceLogger(path, "function-repository-interface", {});
    ASSERT_TRUE(log) << path;
    EXPECT_FALSE(log->Logger().Enabled(logger::Level::kDebug));
  }
}

TEST(InterfaceEncoderTest, Fields) {
  // An empty host name gives the "[] " that the search for the tail below relies on.
  setenv("HOSTNAME", "", 1);
  auto enc = logger::NewInterfaceEncoder();
  const logger::Field fields[] = {
      logger::String("k", "a b"),
      logger::Int("n", -3),
      logger::String("k", "x "),
      logger::Int("n", 4),
      logger::Float32("f", 0.1f),
      logger::Float64("f", NAN),
      logger::Float64("f", 1e23),
      logger::Float64("f", 9223372036854775808.0),
      logger::Any("v", std::vector<int>{}),
      logger::Uint64("u", 1),
      logger::Bool("b", true),
      logger::Duration("d", std::chrono::seconds(1)),
  };
  std::vector<const logger::Field*> ptrs;
  // The encoder takes pointers to fields, so the array has to outlive the call.
  for (const auto& f : fields) ptrs.push_back(&f);
  std::string out;
  enc->EncodeEntry(out,
                   logger::Entry{logger::Level::kDebug, std::chrono::system_clock::from_time_t(0),
                                 nullptr, 0, "msg"},
                   "", ptrs);
  // 5 is the length of "] [] ", so the tail starts at the message.
  const std::string tail = out.substr(out.find("] [] ") + 5);
  // Strings join on without a separator, while a number gets a space first unless the text already
  // ends in one: "msg" and "a b" give "msga b", then " -3", then "x " and 4 give "x 4". 0.1f shows
  // the digits of its value widened to double. The last four fields together add a single
  // "Unsupported method".
  EXPECT_EQ(tail,
            "msga b -3x 4 0.10000000149011612 \"NaN\" 100000000000000000000000 "
            "9223372036854776000Unsupported method\n");
  EXPECT_NE(out.find(" INFO] "), std::string::npos);  // INFO whatever the level

  std::string reflected;
  enc->AppendField(reflected, logger::Any("m", std::map<int, int>{}));
  EXPECT_EQ(reflected, "");
}

}  // namespace
