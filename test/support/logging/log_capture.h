// Captures the lines of the process-wide logger while it lives: a logger over a memory sink
// with the run log's line format is installed, and the previous logger is restored at
// destruction. Lines below `level` are not captured.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/logger/log.h"
#include "test/support/logging/memory_sink.h"

namespace taskweave::test::support::logging {

class LogCapture {
 public:
  explicit LogCapture(common::logger::Level level = common::logger::Level::kDebug);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const { return sink_->Lines(); }
  std::string Text() const { return sink_->Text(); }
  // How many captured lines contain the text.
  int Count(std::string_view text) const { return sink_->Count(text); }

 private:
  std::shared_ptr<MemorySink> sink_;
  common::logger::FormatLogger previous_;
};

}  // namespace taskweave::test::support::logging
