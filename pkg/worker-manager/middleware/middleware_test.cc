/*
 * Checks the interface log line by sending requests through the real middleware and reading what
 * reaches an in-memory sink. The fixture installs its own logger as the process-wide interface
 * logger and removes it afterwards. Serve ties the pieces together: it wraps a synchronous
 * handler, runs it and returns the newest line. Duration texts and the joining of fields are also
 * checked directly, without a request.
 */
#include "pkg/worker-manager/middleware/middleware.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <regex>

#include "pkg/common/gofmt/forms.h"
#include "pkg/common/logger/interface_logger.h"
#include "pkg/common/logger/log.h"
#include "pkg/worker-manager/log/log.h"
#include "test/support/logging/memory_sink.h"

namespace taskweave::worker_manager::middleware {
namespace {

namespace http = common::httpserver;
namespace logger = common::logger;
using test::support::logging::MemorySink;

class InterfaceLogTest : public ::testing::Test {
 protected:
  // The override is global and points at a member of this fixture, so TearDown must reset it
  // before access_ is destroyed.
  void SetUp() override { log::SetInterLoggerForTest(&access_); }
  void TearDown() override { log::SetInterLoggerForTest(nullptr); }

  // Runs one request through the middleware and the handler; the message of its line.
  std::string Serve(http::Request& req, const http::Handler& handler) {
    // Set by the responder, proving that intercepting the reply still lets it through to the
    // sender.
    bool sent = false;
    // Counting lines before and after shows that a request adds exactly one line, even when a test
    // serves several.
    std::size_t before = sink_->Lines().size();
    New()(http::ToAsync(handler))(req, http::Responder([&](http::Response&&) { sent = true; }));
    EXPECT_TRUE(sent);
    auto lines = sink_->Lines();
    EXPECT_EQ(lines.size(), before + 1);
    return lines.empty() ? "" : lines.back();
  }

  // Must stay declared above access_, whose initialiser hands this sink to the logger.
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  logger::InterfaceLogger access_{
      logger::NewLogger(logger::LoggerOptions{logger::Level::kDebug, std::nullopt, sink_,
                                              logger::NewCustomEncoder(), nullptr}),
      logger::InterfaceEncoderConfig{}};
};

TEST_F(InterfaceLogTest, LineHoldsTheSevenFields) {
  common::metadata::FunctionKey key{"biz", "tenant", "svc", "fn", "latest"};
  struct Case {
    const char* name;
    const char* trace;
    bool named;
    int status;
    const char* inner;
    // The first six fields, each with its bar; the seventh, the duration, varies and is matched
    // separately. An unnamed request without headers gives "||||200||": four empty fields, the
    // status and an empty inner code.
    std::string wantPrefix;
  } cases[] = {
      {"named, coded", "tr-1", true, 400, "150400", "biz|fn|latest|tr-1|400|150400|"},
      {"no status set is 200", nullptr, false, 0, nullptr, "||||200||"},
      {"no inner code", "tr-2", true, 200, nullptr, "biz|fn|latest|tr-2|200||"},
  };
  for (const auto& c : cases) {
    http::Request req;
    if (c.trace != nullptr) {
      req.SetHeader("X-Trace-ID", c.trace);
    }
    std::string line = Serve(req, [&](http::Request& r, http::Response& resp) {
      if (c.named) {
        UpdateContextFuncKey(r, key);
      }
      // Zero means the handler leaves the status alone, and the line must then show 200.
      if (c.status != 0) {
        resp.status = c.status;
      }
      if (c.inner != nullptr) {
        resp.SetHeader("X-Inner-Code", c.inner);
      }
      resp.body = "{}";
    });
    // Searched for rather than compared from the start, as the encoder may put other text before
    // the message.
    auto at = line.find(c.wantPrefix);
    ASSERT_NE(at, std::string::npos) << c.name << ": " << line;
    // The last field is a duration text with its unit.
    std::string desc = line.substr(at + c.wantPrefix.size());
    // regex_match has to cover the whole text, so trailing white space such as a line end is
    // removed first.
    while (!desc.empty() && std::isspace(static_cast<unsigned char>(desc.back()))) {
      desc.pop_back();
    }
    EXPECT_TRUE(std::regex_match(desc, std::regex(R"([0-9.]+(ns|µs|ms|s))"))) << desc;
  }
}

TEST_F(InterfaceLogTest, UpdateWithoutARecordDoesNothing) {
  http::Request req;
  // The request never passed through the middleware, so the call must neither fail nor create a
  // record.
  UpdateContextFuncKey(req, common::metadata::FunctionKey{"b", "t", "s", "f", "1"});
  EXPECT_EQ(req.Value(kContextKey), nullptr);
}

TEST(InterfaceLogTextTest, DurationsAndLine) {
  using namespace std::chrono_literals;
  // Units change with size: 1500ns reads 1.5µs, 12500us reads 12.5ms, and 63200ms splits into
  // 1m3.2s.
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {850us, "850µs"}, {12500us, "12.5ms"}, {63200ms, "1m3.2s"}, {0ns, "0s"}, {1500ns, "1.5µs"}};
  for (const auto& c : cases) {
    EXPECT_EQ(common::gofmt::FormatDuration(c.d), c.want);
  }
  // Empty fields keep their bars, so every field stays at a fixed position.
  EXPECT_EQ(log::InterfaceLine({"b", "f", "1", "", "200", "", "1ms"}), "b|f|1||200||1ms");
}

}  // namespace
}  // namespace taskweave::worker_manager::middleware
