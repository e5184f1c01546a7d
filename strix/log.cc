/*
 * Keeps the one installed sink behind a mutex and its threshold in an atomic that callers test
 * without locking. InstallLogSink changes both under the mutex; EmitLog takes the sink, builds the
 * prefixed line and writes it.
 */
#include "strix/log.h"

#include <mutex>

namespace taskweave::strix {
namespace detail {

// Starts at 501, above kOff, so even a kOff line fails LogEnabled until a sink is installed.
std::atomic<int> gLogThreshold{static_cast<int>(Level::kOff) + 1};

namespace {
std::mutex& SinkMutex() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<LogSink>& Sink() {
  static std::shared_ptr<LogSink> sink;
  return sink;
}
}  // namespace

void EmitLog(Level level, std::string_view message) {
  std::shared_ptr<LogSink> sink;
  {
    std::lock_guard lock(SinkMutex());
    // The copied pointer keeps the sink alive if it is replaced meanwhile, and lets Write run
    // outside the lock.
    sink = Sink();
  }
  // The sink can be removed between the caller's threshold check and this point.
  if (!sink) return;
  std::string line;
  const std::string_view prefix = LevelPrefix(level);
  line.reserve(prefix.size() + message.size());
  line.append(prefix).append(message);
  sink->Write(level, line);
}

}  // namespace detail

std::string_view LevelPrefix(Level level) {
  switch (level) {
    case Level::kOff:
      return "[OFF]: ";
    case Level::kError:
      return "[ERROR]: ";
    case Level::kWarn:
      return "[WARN]: ";
    case Level::kInfo:
      return "[INFO]: ";
    case Level::kDebug:
      return "[DEBUG]: ";
  }
  return {};
}

void InstallLogSink(std::shared_ptr<LogSink> sink, Level threshold) {
  std::lock_guard lock(detail::SinkMutex());
  const bool on = sink != nullptr;
  detail::Sink() = std::move(sink);
  detail::gLogThreshold.store(on ? static_cast<int>(threshold) : static_cast<int>(Level::kOff) + 1,
                              std::memory_order_relaxed);
}

}  // namespace taskweave::strix
