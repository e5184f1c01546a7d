// Helpers shared by the client's tests: fixed credentials, a client whose clock stands at
// 2024-03-05T10:00:00Z (the instant the expected signatures were computed for), and a capture
// of the client's log lines.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/logger/wall_clock.h"
#include "strix/client.h"
#include "strix/conf.h"
#include "strix/log.h"
#include "strix/util.h"

namespace taskweave::strix::testutil {

inline constexpr std::string_view kAk = "STRIXTESTAK1234567890";
inline constexpr std::string_view kSk = "strixTestSecretKey/With+Chars=0123456789";

inline TimePoint TenAm() {
  return TimePoint(std::chrono::sys_days(std::chrono::year{2024} / 3 / 5)) + std::chrono::hours(10);
}

// A client for endpoint built with opts (and a session token when given), on the fixed clock.
struct Fixture {
  explicit Fixture(std::string_view endpoint, std::vector<configurer> opts = {},
                   std::string_view token = "")
      : clock(TenAm()) {
    opts.push_back([this](config& c) { c.clock = &clock; });
    auto c = New(kAk, kSk, endpoint, opts);
    EXPECT_TRUE(c);
    client.emplace(*c);
    if (!token.empty()) client->Refresh(kAk, kSk, token);
  }
  common::logger::FakeWallClock clock;
  std::optional<StrixClient> client;
};

// Every line written, in order, one per text line.
class LogLines : public LogSink {
 public:
  void Write(Level, std::string_view line) override {
    std::lock_guard lock(mu_);
    text_ += std::string(line) + "\n";
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Installs a sink for the test's duration.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<LogLines>()) { InstallLogSink(sink_, Level::kDebug); }
  ~LogCapture() { InstallLogSink(nullptr); }
  std::string Text() { return sink_->Text(); }

 private:
  std::shared_ptr<LogLines> sink_;
};

}  // namespace taskweave::strix::testutil
