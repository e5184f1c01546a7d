// Line encoders: turn one entry into one line appended to a buffer. Encoders are immutable
// after creation and shared by all threads.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "pkg/common/logger/field.h"
#include "pkg/common/logger/level.h"

namespace taskweave::common::logger {

struct Entry {
  Level level = Level::kInfo;
  std::chrono::system_clock::time_point time;
  const char* file = nullptr;  // caller's source file, nullptr when unknown
  int line = 0;
  std::string_view message;
};

class Encoder {
 public:
  virtual ~Encoder() = default;
  // Appends the encoded form of one field (used for context fields of `With`).
  virtual void AppendField(std::string& out, const Field& f) const = 0;
  // Appends a whole line: header, the pre-encoded context, message, fields, line feed.
  virtual void EncodeEntry(std::string& out, const Entry& e, std::string_view context,
                           std::span<const Field* const> fields) const = 0;
};

// The run-log encoder; reads HOSTNAME once, now.
std::shared_ptr<const Encoder> NewCustomEncoder();
// The console logger's encoder ("custom_console"): the same line format.
std::shared_ptr<const Encoder> NewConsoleEncoder();
// The access-log encoder; reads HOSTNAME once, now.
std::shared_ptr<const Encoder> NewInterfaceEncoder();
// One JSON object per line (the fallback logger).
std::shared_ptr<const Encoder> NewJsonEncoder();

// Shared pieces of the text forms, exposed for the encoders and their tests.
// "2026-03-07 09:05:03.042" in local time.
void AppendLineTime(std::string& out, std::chrono::system_clock::time_point t);
// "dir/file:line" (the last directory and the file name).
void AppendShortCaller(std::string& out, const char* file, int line);
// Shortest round-trip text without exponent; NaN and infinities quoted.
void AppendFloat(std::string& out, double v);
// Go's duration text ("1h2m3.5s", "1.5ms", "0s").
void AppendDuration(std::string& out, int64_t ns);

}  // namespace taskweave::common::logger
