/*
 * Swaps the process-wide logger for a debug-level one whose sink appends to a vector that the
 * readers search. The capture and its logger share the sink, and its mutex keeps threads that log
 * apart from a test that reads.
 */
#include "test/support/keys/log_capture.h"

#include <vector>

namespace taskweave::test::support::keys {

namespace logger = taskweave::common::logger;

struct LogCapture::Lines : logger::Sink {
  mutable std::mutex mu;
  std::vector<std::string> lines;
  Status Write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
    return Ok();
  }
  Status Sync() override { return Ok(); }
};

LogCapture::LogCapture() : lines_(std::make_shared<Lines>()), previous_(logger::GetLogger()) {
  logger::LoggerOptions o;
  o.level = logger::Level::kDebug;
  o.sink = lines_;
  o.encoder = logger::NewConsoleEncoder();
  logger::SetLogger(logger::NewLogger(std::move(o)));
}

LogCapture::~LogCapture() { logger::SetLogger(previous_); }

std::string LogCapture::Text() const {
  std::lock_guard lock(lines_->mu);
  std::string out;
  for (const auto& l : lines_->lines) out += l;
  return out;
}

int LogCapture::Count(std::string_view text) const {
  std::lock_guard lock(lines_->mu);
  int n = 0;
  // A line counts once however often the text occurs in it, and an empty text matches every line.
  for (const auto& l : lines_->lines) n += l.find(text) != std::string::npos;
  return n;
}

}  // namespace taskweave::test::support::keys
