// Captures the lines of the process-wide logger while it lives, for tests that check the log
// lines of key loading and TLS set-up. The previous logger is restored at destruction.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/common/logger/log.h"

namespace taskweave::test::support::keys {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const;
  // How many captured lines contain the text.
  int Count(std::string_view text) const;

 private:
  struct Lines;
  std::shared_ptr<Lines> lines_;
  common::logger::FormatLogger previous_;
};

}  // namespace taskweave::test::support::keys
