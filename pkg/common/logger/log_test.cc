/*
 * Tests the logging code at three depths: the encoder's exact output for fields and entries, the
 * logger's filtering, sampling and context as seen in a MemorySink, and the run loggers through
 * the files they leave in a temporary directory. FixedTime or a FakeWallClock built on it makes
 * the compared time stamps constant. HOSTNAME, which fills the second bracket of a line, is
 * process-wide state, so the tests that compare that bracket set it first. GetLogger() is
 * process-wide too, and the test of InitRunLog replaces it.
 */
#include "pkg/common/logger/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "pkg/common/logger/encoder.h"
#include "test/support/logging/fixed_time.h"
#include "test/support/logging/memory_sink.h"

namespace logger = taskweave::common::logger;
namespace fs = std::filesystem;

namespace {

using std::chrono::system_clock;

using taskweave::test::support::logging::FixedTime;

using taskweave::test::support::logging::MemorySink;

// The two blanks in the text let the Stringer case below show that a field built from String() has
// its white space collapsed like a plain string field.
struct Stringy {
  std::string String() const { return "has  text"; }
};

// Encodes one field into an empty string, so a test sees that field's bytes alone, without
// context, message or neighbouring fields.
std::string EncodeField(const logger::Field& f) {
  std::string out;
  logger::NewCustomEncoder()->AppendField(out, f);
  return out;
}

// Each field is written as "(key:value)". Text values have every run of white space reduced to one
// blank and get inner parentheses once a blank is left, so "a\tb  c" becomes "(a b c)" while "abc"
// stays bare.
TEST(CustomEncoderTest, FieldKinds) {
  // The rendering expected for FixedTime(); the encoder writes local time down to milliseconds.
  const std::string localTime = "2026-03-07 09:05:03.042";
  const taskweave::Error err("dial failed\ttwice");
  const Stringy stringy;
  const std::string text = "x";
  // An empty `want` means that the field must add nothing at all to the line, not even its key.
  struct Case {
    logger::Field field;
    std::string want;
  };
  // Floats are expected without an exponent, as the shortest digits padded with zeros: 2^63
  // becomes 9223372036854776000. A float32 is widened first, so 0.1f shows the digits
  // 0.10000000149011612. Durations drop leading zero units but keep the later ones: 3723500 ms is
  // 3600 s + 120 s + 3.5 s, "1h2m3.5s", and two minutes are "2m0s". Below one second the unit
  // changes to ms, µs or ns.
  const Case cases[] = {
      {logger::String("k", "abc"), "(k:abc)"},
      {logger::String("k", "a\tb  c"), "(k:(a b c))"},
      {logger::String("k", "a\n\r\fb "), "(k:(a b ))"},
      {logger::String("k", ""), "(k:)"},
      {logger::ByteString("k", "x y"), "(k:(x y))"},
      {logger::Binary("k", "raw"), "(k:raw)"},
      {logger::Err(err), "(error:(dial failed twice))"},
      {logger::Stringer("s", stringy), "(s:(has text))"},
      {logger::Bool("b", true), "(b:true)"},
      {logger::Bool("b", false), "(b:false)"},
      {logger::Int("i", int8_t{-8}), "(i:-8)"},
      {logger::Int64("i", std::numeric_limits<int64_t>::min()), "(i:-9223372036854775808)"},
      {logger::Uint64("u", std::numeric_limits<uint64_t>::max()), "(u:18446744073709551615)"},
      {logger::Float64("f", 1.5), "(f:1.5)"},
      {logger::Float64("f", 1e21), "(f:1000000000000000000000)"},
      {logger::Float64("f", 1e23), "(f:100000000000000000000000)"},
      {logger::Float64("f", 9223372036854775808.0), "(f:9223372036854776000)"},
      {logger::Float64("f", std::numeric_limits<float>::max()),
       "(f:340282346638528860000000000000000000000)"},
      {logger::Float32("f", std::numeric_limits<float>::max()),
       "(f:340282346638528860000000000000000000000)"},
      {logger::Float64("f", -1.7976931348623157e308),
       "(f:-17976931348623157" + std::string(292, '0') + ")"},
      {logger::Float64("f", 5e-324), "(f:0." + std::string(323, '0') + "5)"},
      {logger::Float64("f", -0.0), "(f:-0)"},
      {logger::Float64("f", 0.000001), "(f:0.000001)"},
      {logger::Float32("f", 0.1f), "(f:0.10000000149011612)"},
      {logger::Float64("f", std::nan("")), "(f:\"NaN\")"},
      {logger::Float64("f", HUGE_VAL), "(f:\"+Inf\")"},
      {logger::Float64("f", -HUGE_VAL), "(f:\"-Inf\")"},
      {logger::Duration("d", std::chrono::milliseconds(3723500)), "(d:1h2m3.5s)"},
      {logger::Duration("d", std::chrono::minutes(2)), "(d:2m0s)"},
      {logger::Duration("d", std::chrono::hours(1)), "(d:1h0m0s)"},
      {logger::Duration("d", std::chrono::milliseconds(1500)), "(d:1.5s)"},
      {logger::Duration("d", std::chrono::microseconds(1500)), "(d:1.5ms)"},
      {logger::Duration("d", std::chrono::microseconds(250)), "(d:250\xc2\xb5s)"},
      {logger::Duration("d", std::chrono::nanoseconds(3)), "(d:3ns)"},
      {logger::Duration("d", std::chrono::nanoseconds(0)), "(d:0s)"},
      {logger::Duration("d", std::chrono::milliseconds(-1500)), "(d:-1.5s)"},
      {logger::Duration("d", std::chrono::nanoseconds(std::numeric_limits<int64_t>::min())),
       "(d:-2562047h47m16.854775808s)"},
      {logger::Time("t", FixedTime()), "(t:" + localTime + ")"},
      {logger::Any("a", std::vector<int>{1, 2}), ""},
      {logger::Complex128("c", {1, 2}), ""},
      {logger::Namespace("n"), ""},
      {logger::Any("a", 7), "(a:7)"},
      {logger::Any("a", text), "(a:x)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeField(c.field), c.want) << "field " << c.field.key;
  }
}

// Checks the whole line: time, level and position in the first bracket, host name in the second,
// then the encoded context, the message and the entry's own fields, ended by a line feed.
TEST(CustomEncoderTest, LineFormat) {
  // Set before the encoder is made, so the expected name appears whether it is read at
  // construction or for each entry.
  setenv("HOSTNAME", "frontend-7d9c", 1);
  auto enc = logger::NewCustomEncoder();
  std::string context;
  // The context is handed to EncodeEntry already encoded, which is why it is built here with
  // AppendField and appears unchanged before the message.
  enc->AppendField(context, logger::String("traceID", "abc123"));
  const logger::Field cost = logger::Int("cost", 12);
  const logger::Field* fields[] = {&cost};
  struct Case {
    const char* file;
    int line;
    logger::Level level;
    std::string want;
  };
  // The position keeps only the last directory and the file name: "/src/pkg/server/handler"
  // becomes "server/handler". A bare file name stays as it is, and a null file drops the position
  // together with its leading blank.
  const Case cases[] = {
      {"/src/pkg/server/handler", 42, logger::Level::kInfo,
       "[2026-03-07 09:05:03.042 INFO server/handler:42] [frontend-7d9c] "
       "(traceID:abc123)request finished(cost:12)\n"},
      {"handler.cc", 7, logger::Level::kWarn,
       "[2026-03-07 09:05:03.042 WARN handler.cc:7] [frontend-7d9c] "
       "(traceID:abc123)request finished(cost:12)\n"},
      {nullptr, 0, logger::Level::kDPanic,
       "[2026-03-07 09:05:03.042 DPANIC] [frontend-7d9c] "
       "(traceID:abc123)request finished(cost:12)\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    enc->EncodeEntry(out, logger::Entry{c.level, FixedTime(), c.file, c.line, "request finished"},
                     context, fields);
    EXPECT_EQ(out, c.want);
  }

  // An empty host name still leaves its brackets, so the number of bracketed parts in a line does
  // not change.
  setenv("HOSTNAME", "", 1);
  std::string out;
  logger::NewCustomEncoder()->EncodeEntry(
      out, logger::Entry{logger::Level::kError, FixedTime(), nullptr, 0, "m"}, "", {});
  EXPECT_EQ(out, "[2026-03-07 09:05:03.042 ERROR] [] m\n");
}

// The limit counts bytes of the message: 1024 'x' pass whole, and with a 'y' added as byte 1025
// the output is the same. Unlike field values, the message keeps its tabs and double blanks.
TEST(CustomEncoderTest, MessageIsCutAt1024BytesAndKeepsItsWhiteSpace) {
  auto enc = logger::NewCustomEncoder();
  const std::string exact(1024, 'x');
  std::string longer = exact + "y";
  std::string out;
  enc->EncodeEntry(out, logger::Entry{logger::Level::kInfo, FixedTime(), nullptr, 0, longer}, "",
                   {});
  EXPECT_NE(out.find("] " + exact + "\n"), std::string::npos);
  EXPECT_EQ(out.find('y'), std::string::npos);

  out.clear();
  enc->EncodeEntry(out, logger::Entry{logger::Level::kInfo, FixedTime(), nullptr, 0, "a\tb  c"}, "",
                   {});
  EXPECT_NE(out.find("] a\tb  c\n"), std::string::npos);
}

// A logger that writes to memory under a clock that moves only by Advance. `sink` and `clock` must
// stay declared before `log`, because members are initialized in declaration order and the
// initializer of `log` reads both.
struct LoggerFixture {
  explicit LoggerFixture(logger::Level level,
                         std::optional<logger::SamplingOptions> sampling = std::nullopt)
      : sink(std::make_shared<MemorySink>()),
        clock(std::make_shared<logger::FakeWallClock>(FixedTime())),
        log(logger::NewLogger(
            logger::LoggerOptions{level, sampling, sink, logger::NewCustomEncoder(), clock})) {}
  std::shared_ptr<MemorySink> sink;
  std::shared_ptr<logger::FakeWallClock> clock;
  logger::FormatLogger log;
};

// Level words are accepted in any of the tried letter cases. An unknown or empty word gives the
// info level, and "fatal" shuts out all four levels logged here.
TEST(FormatLoggerTest, LevelFilterByConfiguredWord) {
  struct Case {
    const char* word;
    std::string written;  // first letters of the levels written, of d, i, w, e
  };
  const Case cases[] = {
      {"debug", "DIWE"}, {"DEBUG", "DIWE"}, {"Debug", "DIWE"}, {"info", "IWE"}, {"verbose", "IWE"},
      {"", "IWE"},       {"WARN", "WE"},    {"error", "E"},    {"fatal", ""},
  };
  for (const auto& c : cases) {
    LoggerFixture f(logger::ParseLevel(c.word));
    f.log.Debug("m");
    f.log.Info("m");
    f.log.Warn("m");
    f.log.Error("m");
    std::string got;
    // Character 25 is the first letter of the level: the opening bracket is at 0, the 23
    // characters of the time at 1 to 23 and a blank at 24.
    for (const auto& line : f.sink->Lines()) got += line[25];
    EXPECT_EQ(got, c.written) << "level word " << c.word;
  }
}

TEST(FormatLoggerTest, CallerIsTheCodeThatLogged) {
  setenv("HOSTNAME", "pod-1", 1);
  LoggerFixture f(logger::Level::kDebug);
  // The two log calls must stay on the two lines directly after this one, since the expected
  // positions are computed as `line` and `line + 1`.
  const int line = __LINE__ + 1;
  f.log.Info("plain", logger::Int("n", 1));
  f.log.With(logger::String("k", "v")).Warnf("derived %d", 2);
  auto lines = f.sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[2026-03-07 09:05:03.042 INFO logger/log_test.cc:" + std::to_string(line) +
                          "] [pod-1] plain(n:1)\n");
  EXPECT_EQ(lines[1], "[2026-03-07 09:05:03.042 WARN logger/log_test.cc:" +
                          std::to_string(line + 1) + "] [pod-1] (k:v)derived 2\n");
}

// The cases depend on their order. The refused and the disabled configuration must leave the
// console logger in place, and the valid one comes last because GetLogger() returns another logger
// from then on.
TEST(ProcessLoggerTest, InitRunLogInstallsOnlyAWorkingRunLogger) {
  // The process id in the directory name keeps test processes running at the same time out of each
  // other's files.
  fs::path dir = fs::temp_directory_path() / ("tw-log-p-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // Each call overwrites the same log.json. The temporary stream is closed at the end of its
  // statement, so the text is in the file before the path is returned and read.
  auto writeConfig = [&](const std::string& json) {
    std::ofstream(dir / "log.json") << json;
    return (dir / "log.json").string();
  };
  logger::FormatLogger* console = &logger::GetLogger();
  EXPECT_EQ(console, &logger::GetLogger());

  // Invalid: the error is returned and nothing is installed.
  auto st = logger::InitRunLog(
      writeConfig(R"({"filepath":")" + dir.string() +
                  R"(","level":"INFO","rolling":{"maxsize":1,"maxbackups":1,"maxage":1,)"
                  R"("compress":false}})"),
      "bad");
  EXPECT_FALSE(st);
  EXPECT_EQ(&logger::GetLogger(), console);

  // Disabled: success, the console logger stays.
  st = logger::InitRunLog(
      writeConfig(R"({"filepath":")" + dir.string() + R"(","level":"INFO","disable":true})"),
      "off");
  EXPECT_TRUE(st);
  EXPECT_EQ(&logger::GetLogger(), console);
  EXPECT_FALSE(fs::exists(dir / "off-run.log"));
  ::testing::internal::CaptureStdout();
  // The captured text must start with the info line, as the level's leading blank is found at
  // offset 24 right after the time, and must end with it too, which shows that the debug line was
  // filtered.
  logger::GetLogger().Info("on the console", logger::Int("n", 1));
  logger::GetLogger().Debug("below info");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(out.find(" INFO logger/log_test.cc:") == 24 &&
              out.ends_with("] on the console(n:1)\n"))
      << out;

  // Valid, without rotation: the run log file is appended to.
  st = logger::InitRunLogByParam(
      writeConfig(R"({"filepath":")" + dir.string() + "/sub" + R"(","level":"debug"})"), "mod");
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_NE(&logger::GetLogger(), console);
  // The directory "sub" was not created by the test, so finding the file there also shows that the
  // logger makes missing directories. The module name "mod" gives the file name "mod-run.log".
  logger::GetLogger().Debugf("hello %s", "run log");
  // The old reference is used after the replacement on purpose: installing a run logger must not
  // destroy the console logger that callers may still hold.
  console->Info("still usable");
  std::ifstream in(dir / "sub" / "mod-run.log");
  std::string line;
  std::getline(in, line);
  EXPECT_NE(line.find(" DEBUG logger/log_test.cc:"), std::string::npos) << line;
  EXPECT_NE(line.find("] hello run log"), std::string::npos) << line;
  fs::remove_all(dir);
}

// With returns a new logger whose context is the parent's followed by the new fields. `b`
// therefore shows traceID before n, while the root and `a` keep printing what they had. The vector
// field has no encoding and leaves no trace.
TEST(FormatLoggerTest, WithAddsContextAndLeavesTheParentUnchanged) {
  LoggerFixture f(logger::Level::kInfo);
  auto a = f.log.With(logger::String("traceID", "t1"));
  auto b = a.With(logger::Int("n", 2), logger::Any("skipped", std::vector<int>{}));
  {
    // Context fields are copied: the source text may go away.
    std::string temp = "gone soon";
    auto c = f.log.With(logger::String("tmp", temp));
    temp.assign("overwritten");
    c.Info("c");
  }
  f.log.Info("root");
  a.Info("a");
  b.Info("b", logger::Bool("ok", true));
  auto lines = f.sink->Lines();
  ASSERT_EQ(lines.size(), 4u);
  // Cuts off both brackets: the first search finds the end of the first one, the second starts one
  // character later and finds the end of the host name. "[t INFO f:1] [h] root" gives "root".
  auto tail = [](const std::string& l) { return l.substr(l.find("] ", l.find("] [") + 1) + 2); };
  EXPECT_EQ(tail(lines[0]), "(tmp:(gone soon))c\n");
  EXPECT_EQ(tail(lines[1]), "root\n");
  EXPECT_EQ(tail(lines[2]), "(traceID:t1)a\n");
  EXPECT_EQ(tail(lines[3]), "(traceID:t1)(n:2)b(ok:true)\n");
}

// Which of `count` entries of one key within one window are written.
std::vector<int> SampledIndexes(LoggerFixture& f, int count, std::string_view msg) {
  // Positions count from 1. An entry is taken as written when the sink has grown across the call,
  // so no other thread may log to the fixture meanwhile.
  std::vector<int> written;
  for (int i = 1; i <= count; ++i) {
    size_t before = f.sink->Lines().size();
    f.log.Info(msg);
    if (f.sink->Lines().size() > before) written.push_back(i);
  }
  return written;
}

TEST(FormatLoggerTest, SamplingWithDefaults) {
  // The default options write the first 10 entries of a key and then each fifth one, so 20 equal
  // entries leave 1 to 10, 15 and 20.
  LoggerFixture f(logger::Level::kInfo, logger::SamplingOptions{});
  EXPECT_EQ(SampledIndexes(f, 20, "same"),
            (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 15, 20}));
  // Another message and another level are other keys.
  EXPECT_EQ(SampledIndexes(f, 11, "other").size(), 10u);
  // Level and message together form the key, so this warning is the first of its own: 12 + 10 + 1
  // = 23 lines.
  f.log.Warn("same");
  EXPECT_EQ(f.sink->Lines().size(), 23u);

  // Within the window the count goes on; after it, a new window starts at 1.
  f.clock->Advance(std::chrono::milliseconds(9999));
  EXPECT_EQ(SampledIndexes(f, 5, "same"), (std::vector<int>{5}));  // the 25th
  f.clock->Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(SampledIndexes(f, 12, "same"), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

// The key is the finished text, not the format. The "r1" entries leave 12 of 20 and the three "r2"
// entries all pass, 15 in total; with the format as key the latter would be numbers 21 to 23 and
// be dropped.
TEST(FormatLoggerTest, FormattedEntriesAreSampledByTheirText) {
  LoggerFixture f(logger::Level::kInfo, logger::SamplingOptions{});
  for (int i = 0; i < 20; ++i) f.log.Infof("runtime %s exited", "r1");
  for (int i = 0; i < 3; ++i) f.log.Infof("runtime %s exited", "r2");
  auto lines = f.sink->Lines();
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_NE(lines.back().find("] runtime r2 exited\n"), std::string::npos);
}

TEST(FormatLoggerTest, RunLoggerSamplesOnlyWithAllThreeSettings) {
  fs::path dir = fs::temp_directory_path() / ("tw-log-" + std::to_string(getpid()));
  fs::create_directories(dir);
  struct Case {
    int64_t tick, first, thereafter;
    size_t written;
  };
  // With 10, 10 and 5 the file gets 12 of 20 equal entries. A zero in any one of the three places
  // turns sampling off, and all 20 are written.
  const Case cases[] = {{10, 10, 5, 12}, {0, 10, 5, 20}, {10, 0, 5, 20}, {10, 10, 0, 20}};
  int n = 0;
  for (const auto& c : cases) {
    auto info = logger::config::DefaultCoreInfo();
    info.Rolling.reset();
    info.FilePath = dir.string();
    info.Tick = c.tick;
    info.First = c.first;
    info.Thereafter = c.thereafter;
    // Every case gets a file of its own, as lines of an earlier case would otherwise be counted
    // again.
    std::string name = "s" + std::to_string(n++);
    auto log = logger::InitRunLogWithConfig(name, info);
    ASSERT_TRUE(log) << log.error().Text();
    // The file is read without a Sync while the logger is still open, so the test relies on each
    // line having reached the file when Info returns.
    for (int i = 0; i < 20; ++i) log->Info("same");
    std::ifstream in(dir / (name + "-run.log"));
    size_t lines = 0;
    for (std::string l; std::getline(in, l);) ++lines;
    EXPECT_EQ(lines, c.written) << "tick " << c.tick << " first " << c.first << " thereafter "
                                << c.thereafter;
  }
  fs::remove_all(dir);
}

TEST(FormatLoggerTest, FormattedMessages) {
  LoggerFixture f(logger::Level::kInfo);
  f.log.Infof("port %d name %s", 8090, "x");
  // Filtered out, so the error line is at index 1 and the warning at index 2.
  f.log.Debugf("%s", "filtered");
  f.log.Errorf("failed: %v", taskweave::Error("boom"));
  // A blank goes between two operands only when neither is a string, so "a", 1, 2 gives "a1 2".
  f.log.Warnf("", "a", 1, 2);  // no format: the operands one after the other
  auto lines = f.sink->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[2].find("] a1 2\n"), std::string::npos) << lines[2];
  EXPECT_NE(lines[0].find("] port 8090 name x\n"), std::string::npos);
  EXPECT_NE(lines[1].find("ERROR"), std::string::npos);
  EXPECT_NE(lines[1].find("] failed: boom\n"), std::string::npos);
}

// Eight threads write 200 long lines each to one file, first directly and then through the
// asynchronous writer. Every line must be whole, and the lines of one thread must appear in the
// order they were logged.
TEST(FormatLoggerTest, ConcurrentLinesNeverInterleave) {
  fs::path dir = fs::temp_directory_path() / ("tw-log-c-" + std::to_string(getpid()));
  fs::create_directories(dir);
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "asynchronous" : "synchronous");
    auto info = logger::config::DefaultCoreInfo();
    info.FilePath = dir.string();
    // Turns sampling off; all 1600 entries share level and message, so most would be dropped
    // otherwise.
    info.Tick = 0;
    const std::string name = async ? "conc-async" : "conc";
    // A small buffer makes the logging threads wait for the writer now and then.
    auto log = logger::InitRunLogWithConfig(name, info, {.async = async, .asyncBufferBytes = 8192});
    ASSERT_TRUE(log);
    const std::string payload(3000, 'p');
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) log->Info(payload, logger::Int("t", t), logger::Int("i", i));
      });
    }
    // Destroying the jthreads joins them, so all entries are handed over before Sync, and Sync
    // completes the file before it is read.
    threads.clear();
    ASSERT_TRUE(log->Sync());
    std::ifstream in(dir / (name + "-run.log"));
    int lines = 0;
    // next[t] is the index expected in the next line of thread t; a lost, doubled or swapped line
    // breaks the comparison.
    std::vector<int> next(8, 0);
    for (std::string l; std::getline(in, l); ++lines) {
      // The payload is longer than the message limit, so only its first 1024 bytes appear,
      // directly followed by the fields.
      ASSERT_NE(l.find("] " + payload.substr(0, 1024) + "(t:"), std::string::npos);
      ASSERT_EQ(l.back(), ')');
      // Each thread's lines keep their order.
      const size_t at = l.find("(t:");
      const int t = std::stoi(l.substr(at + 3));
      const int i = std::stoi(l.substr(l.find("(i:", at) + 3));
      ASSERT_EQ(i, next[static_cast<size_t>(t)]++);
    }
    EXPECT_EQ(lines, 8 * 200);
  }
  fs::remove_all(dir);
}

// Refuses every line but syncs without error, so the message expected on standard error can only
// come from Write.
class FailingSink : public logger::Sink {
 public:
  taskweave::Status Write(std::string_view) override { return taskweave::Fail("disk full"); }
  taskweave::Status Sync() override { return taskweave::Ok(); }
};

// Info returns nothing to its caller, so a failed write shows up only as this line on standard
// error, stamped with the time of the logger's clock.
TEST(FormatLoggerTest, FailedWriteIsReportedOnStandardError) {
  auto log = logger::NewLogger(logger::LoggerOptions{
      logger::Level::kInfo, std::nullopt, std::make_shared<FailingSink>(),
      logger::NewCustomEncoder(), std::make_shared<logger::FakeWallClock>(FixedTime())});
  ::testing::internal::CaptureStderr();
  log.Info("lost");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "2026-03-07 09:05:03.042 write error: disk full\n");
}

TEST(FormatLoggerTest, FatalWritesTheLineAndExitsWithOne) {
  fs::path dir = fs::temp_directory_path() / ("tw-log-f-" + std::to_string(getpid()));
  fs::create_directories(dir);
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "asynchronous" : "synchronous");
    auto info = logger::config::DefaultCoreInfo();
    info.Rolling.reset();
    info.FilePath = dir.string();
    const std::string name = async ? "fatal-async" : "fatal";
    auto log = logger::InitRunLogWithConfig(name, info, {.async = async});
    ASSERT_TRUE(log);
    // With a writer thread running, the forked child has none: it must still write its line,
    // and not the parent's line a second time.
    log->Info("before");
    // The statement runs in a child process, so only the child exits. Its line goes to the file
    // that the parent reads afterwards.
    EXPECT_EXIT(log->Fatalf("cannot go on: %s", "reason"), ::testing::ExitedWithCode(1), "");
    ASSERT_TRUE(log->Sync());
    std::ifstream in(dir / (name + "-run.log"));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // Exactly two lines: a third would mean that the child had also written the entry it inherited
    // from the parent.
    ASSERT_EQ(lines.size(), 2u);
    // In asynchronous mode the child may write before the parent's writer does, so the lines are
    // told apart by level, not by position.
    const auto fatal = lines[0].find(" FATAL ") != std::string::npos ? lines[0] : lines[1];
    const auto before = lines[0].find(" FATAL ") != std::string::npos ? lines[1] : lines[0];
    EXPECT_NE(fatal.find("] cannot go on: reason"), std::string::npos) << fatal;
    EXPECT_NE(before.find("] before"), std::string::npos) << before;
  }
  fs::remove_all(dir);
}

}  // namespace
