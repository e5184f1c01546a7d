// The object storage client's log hook. Lines go only to a sink that someone installed, at or
// above its threshold; the system installs none, so every line is dropped (the texts may carry
// request headers and bodies and must not reach the run log). Tests install a sink to read the
// lines. A disabled level costs one relaxed atomic load: arguments are not formatted.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/common/gofmt/gofmt.h"

namespace taskweave::strix {

enum class Level : int {
  kDebug = 100,
  kInfo = 200,
  kWarn = 300,
  kError = 400,
  kOff = 500,
};

// "[DEBUG]: ", "[INFO]: ", "[WARN]: ", "[ERROR]: ", "[OFF]: ".
std::string_view LevelPrefix(Level level);

// Receives each line: its level prefix followed by the message. Called from any task.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(Level level, std::string_view line) = 0;
};

// Installs the sink (replacing any) with its threshold; null removes it.
void InstallLogSink(std::shared_ptr<LogSink> sink, Level threshold = Level::kDebug);

namespace detail {
// The threshold of the installed sink; above kOff when there is none.
extern std::atomic<int> gLogThreshold;
void EmitLog(Level level, std::string_view message);
}  // namespace detail

inline bool LogEnabled(Level level) {
  return static_cast<int>(level) >= detail::gLogThreshold.load(std::memory_order_relaxed);
}

// The hook: formats with the printf-style verbs and hands the line to the sink.
template <class... A>
void doLog(Level level, std::string_view format, const A&... args) {
  if (!LogEnabled(level)) return;
  detail::EmitLog(level, common::gofmt::Sprintf(format, args...));
}

}  // namespace taskweave::strix
