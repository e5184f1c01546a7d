/*
 * Swaps the process-wide logger for one that writes to a MemorySink and later puts the old one
 * back, so nested captures must end in reverse order.
 */
#include "test/support/logging/log_capture.h"

namespace taskweave::test::support::logging {

namespace logger = taskweave::common::logger;

LogCapture::LogCapture(logger::Level level)
    : sink_(std::make_shared<MemorySink>()), previous_(logger::GetLogger()) {
  logger::LoggerOptions o;
  o.level = level;
  o.sink = sink_;
  o.encoder = logger::NewConsoleEncoder();
  logger::SetLogger(logger::NewLogger(std::move(o)));
}

LogCapture::~LogCapture() { logger::SetLogger(previous_); }

}  // namespace taskweave::test::support::logging
