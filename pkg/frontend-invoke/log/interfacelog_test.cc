/*
 * Pins the exact text of both line layouts and checks that the log level decides whether lines
 * reach the sink. The layout test calls the append functions directly, while the level test
 * installs a logger over an in-memory sink and goes through the public write functions.
 */
#include "pkg/frontend-invoke/log/interfacelog.h"

#include <gtest/gtest.h>

#include "pkg/common/logger/interface_logger.h"
#include "test/support/logging/memory_sink.h"

namespace taskweave::frontend_invoke::log {
namespace {

namespace logger = common::logger;
using test::support::logging::MemorySink;

// TentID and Alias stay empty, which shows as the two "||" gaps in the expected line.
InterfaceLog Example() {
  InterfaceLog r;
  r.BusinessID = "b";
  r.SrcAppID = "app";
  r.FunctionName = "fn";
  r.Version = "1";
  r.TraceID = "t";
  r.Code = "200";
  r.InnerCode = "200200";
  r.Desc = "success";
  r.Cost = 12;
  return r;
}

TEST(InterfaceLogTest, LineLayouts) {
  std::string line;
  AppendInterfaceLine(line, Example());
  EXPECT_EQ(line, "b||app|fn||1|t|200|200200|success|12|0|0|0|0|0|0|0|0");
  InterfaceLog neg = Example();
  neg.GetPod = -1;
  neg.DescribePod = -2;
  neg.Alias = "prod";
  // The append functions add to what the string holds, so it is cleared between cases.
  line.clear();
  AppendInterfaceLine(line, neg);
  EXPECT_EQ(line, "b||app|fn|prod|1|t|200|200200|success|12|0|0|-1|0|0|0|0|-2");

  TriggerInterfaceLogger t{"if", "POST", "app", "res", "region-1", "b", "fn",
                           "1",  "al",   "tr",  "ok",  "2026",     "5"};
  line.clear();
  AppendTriggerLine(line, t);
  EXPECT_EQ(line, "if|POST|app|res|b|fn|1|al|tr|ok|2026|5");
  // Clearing Region must leave the line unchanged, because that field is not written.
  t.Region.clear();
  std::string again;
  AppendTriggerLine(again, t);
  EXPECT_EQ(again, line);
}

TEST(InterfaceLogTest, LinesAppearOnlyAtDebugLevel) {
  for (logger::Level level : {logger::Level::kInfo, logger::Level::kDebug}) {
    auto sink = std::make_shared<MemorySink>();
    logger::InterfaceLogger access(
        logger::NewLogger(
            logger::LoggerOptions{level, std::nullopt, sink, logger::NewCustomEncoder(), nullptr}),
        logger::InterfaceEncoderConfig{});
    SetAccessLoggerForTest(&access);
    EXPECT_EQ(Enabled(), level == logger::Level::kDebug);
    Write(Example());
    TriggerInterLogWrite(TriggerInterfaceLogger{});
    // The logger is a local of this loop pass, so it is detached before it is destroyed.
    SetAccessLoggerForTest(nullptr);
    if (level == logger::Level::kInfo) {
      EXPECT_TRUE(sink->Lines().empty());
    } else {
      EXPECT_EQ(sink->Count("b||app|fn||1|t|200|200200|success|12|0|0|0|0|0|0|0|0"), 1);
      // Twelve empty fields leave eleven separators.
      EXPECT_EQ(sink->Count("|||||||||||"), 1);
    }
  }
}

}  // namespace
}  // namespace taskweave::frontend_invoke::log
