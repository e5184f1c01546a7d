// FormatLogger: the logging interface of the whole system, and the process-wide logger.
//
//   auto& log = logger::GetLogger();
//   log.Infof("started %s on port %d", name, port);            // Go verbs
//   log.Info("request finished", logger::Int("cost", 12));     // typed fields
//   auto reqLog = log.With(logger::String("traceID", id));    // context fields
//
// A FormatLogger is a cheap value (a shared core plus its encoded context fields); copies and
// derived loggers share the core. All operations may be called from many threads. The level
// check comes first: a disabled level costs no formatting and no allocation. The caller's file
// and line are captured by the Message parameter's default arguments. The "f" calls capture
// their operands as light views on the stack and format them in one non-template function.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "pkg/common/gofmt/capture.h"
#include "pkg/common/logger/config/config.h"
#include "pkg/common/logger/encoder.h"
#include "pkg/common/logger/field.h"
#include "pkg/common/logger/level.h"
#include "pkg/common/logger/sink.h"
#include "pkg/common/logger/wall_clock.h"
#include "pkg/common/result/result.h"

namespace taskweave::common::logger {

// A message or format text together with the place that passed it.
struct Message {
  Message(const char* s, const char* file = __builtin_FILE(), int line = __builtin_LINE())
      : text(s), file(file), line(line) {}
  Message(std::string_view s, const char* file = __builtin_FILE(), int line = __builtin_LINE())
      : text(s), file(file), line(line) {}
  Message(const std::string& s, const char* file = __builtin_FILE(), int line = __builtin_LINE())
      : text(s), file(file), line(line) {}
  std::string_view text;
  const char* file;
  int line;
};

// Per-key thinning: within a window of `tick` after a key's first entry, entries 1..first are
// written, then every `thereafter`-th. The key is the level and the message.
struct SamplingOptions {
  std::chrono::nanoseconds tick{std::chrono::seconds(10)};
  int64_t first = 10;
  int64_t thereafter = 5;
};

struct LoggerOptions {
  Level level = Level::kInfo;
  std::optional<SamplingOptions> sampling;
  std::shared_ptr<Sink> sink;
  std::shared_ptr<const Encoder> encoder;
  std::shared_ptr<const WallClock> clock;  // empty: the system clock
};

class LogCore;

namespace detail {
template <class... Fs>
inline constexpr bool kAllFields = (std::is_same_v<Fs, Field> && ...);
}  // namespace detail

class FormatLogger {
 public:
  explicit FormatLogger(std::shared_ptr<const LogCore> core, std::string context = {});

  template <class... Fs>
  requires detail::kAllFields<Fs...>
  void Debug(Message m, const Fs&... f) const { Log(Level::kDebug, m, f...); }
  template <class... Args>
  void Debugf(Message format, const Args&... args) const {
    Logf(Level::kDebug, format, args...);
  }
  template <class... Fs>
  requires detail::kAllFields<Fs...>
  void Error(Message m, const Fs&... f) const { Log(Level::kError, m, f...); }
  template <class... Args>
  void Errorf(Message format, const Args&... args) const {
    Logf(Level::kError, format, args...);
  }
  // Fatal and Fatalf write the line, flush, and end the process with status 1.
  template <class... Fs>
  requires detail::kAllFields<Fs...>
  [[noreturn]] void Fatal(Message m, const Fs&... f) const {
    Log(Level::kFatal, m, f...);
    Exit();
  }
  template <class... Args>
  [[noreturn]] void Fatalf(Message format, const Args&... args) const {
    Logf(Level::kFatal, format, args...);
    Exit();
  }
  template <class... Fs>
  requires detail::kAllFields<Fs...>
  void Info(Message m, const Fs&... f) const { Log(Level::kInfo, m, f...); }
  template <class... Args>
  void Infof(Message format, const Args&... args) const {
    Logf(Level::kInfo, format, args...);
  }
  // Flushes the writer to stable storage.
  Status Sync() const;
  template <class... Fs>
  requires detail::kAllFields<Fs...>
  void Warn(Message m, const Fs&... f) const { Log(Level::kWarn, m, f...); }
  template <class... Args>
  void Warnf(Message format, const Args&... args) const {
    Logf(Level::kWarn, format, args...);
  }

  // A logger writing this logger's context fields followed by these in each line.
  template <class... Fs>
  requires detail::kAllFields<Fs...> FormatLogger With(const Fs&... f)
  const {
    if constexpr (sizeof...(f) == 0) {
      return *this;
    } else {
      const Field* p[] = {&f...};
      return WithFields(p);
    }
  }

  // Logs at a level chosen at run time.
  template <class... Fs>
  requires detail::kAllFields<Fs...>
  void Log(Level l, const Message& m, const Fs&... f) const {
    if (!Enabled(l)) return;
    if constexpr (sizeof...(f) == 0) {
      Emit(l, m, m.text, {});
    } else {
      const Field* p[] = {&f...};
      Emit(l, m, m.text, p);
    }
  }
  template <class... Args>
  void Logf(Level l, const Message& format, const Args&... args) const {
    if (!Enabled(l)) return;
    if constexpr (sizeof...(Args) == 0) {
      EmitFormatted(l, format, nullptr, 0);
    } else {
      const common::gofmt::Arg captured[] = {common::gofmt::detail::MakeArg(args)...};
      EmitFormatted(l, format, captured, sizeof...(Args));
    }
  }

  bool Enabled(Level l) const { return l >= level_; }
  const std::string& Context() const { return context_; }

 private:
  void Emit(Level l, const Message& m, std::string_view msg,
            std::span<const Field* const> fields) const;
  // Formats the message from the captured operands and writes it.
  void EmitFormatted(Level l, const Message& format, const common::gofmt::Arg* args,
                     std::size_t n) const;
  FormatLogger WithFields(std::span<const Field* const> fields) const;
  [[noreturn]] void Exit() const;

  std::shared_ptr<const LogCore> core_;
  std::string context_;
  Level level_;
};

// A logger over the given sink and encoder; what tests and special-purpose loggers build.
FormatLogger NewLogger(LoggerOptions options);

// The process-wide logger: the console logger until a run logger is installed.
FormatLogger& GetLogger();
// Installs a process-wide logger. Loggers handed out earlier stay valid (they are never freed).
void SetLogger(FormatLogger logger);

// The console logger: the line encoder on standard output, level info, no sampling. Falls back
// to a JSON logger on standard error when it cannot be built.
FormatLogger NewConsoleLogger();

// How a run logger writes its file.
struct RunLogOptions {
  // Lines go to the file from a writer thread of the logger's own (see async_sink.h): a logging
  // thread only copies its line into a buffer. Sync (and Fatal) write out what is buffered.
  bool async = false;
  // The buffer of an asynchronous logger: bytes of lines held before logging threads wait.
  std::size_t asyncBufferBytes = std::size_t{1} << 20;
};

// Reads the configuration at `configPath` and installs the run logger "<name>-run.log" in its
// directory. With "disable" set, succeeds and installs nothing. On an error installs nothing.
Status InitRunLog(const std::string& configPath, const std::string& name,
                  const RunLogOptions& options = {});
Status InitRunLogByParam(const std::string& configPath, const std::string& name,
                         const RunLogOptions& options = {});
// Validates `info` (not the path rule; no directory is made), builds a run logger for
// "<name>-run.log" and returns it without installing it.
Result<FormatLogger> InitRunLogWithConfig(const std::string& name, const config::CoreInfo& info,
                                          const RunLogOptions& options = {});
// Builds the run logger for "<FilePath>/<name>-run.log" from an already read configuration.
Result<FormatLogger> NewRunLogger(const std::string& name, const config::CoreInfo& info,
                                  std::shared_ptr<const WallClock> clock = nullptr,
                                  const RunLogOptions& options = {});

}  // namespace taskweave::common::logger
