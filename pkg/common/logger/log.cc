/*
 * Carries a log call from the level check in the header to the sink, and manages the process-wide
 * logger. A FormatLogger hands the message and its encoded context to the shared LogCore, which
 * samples, encodes into a per-thread scratch buffer and writes. The run logger functions turn a
 * configuration into a sink, an encoder and options; the Init functions without a ready
 * configuration then install the result through SetLogger. GetLogger creates the console logger
 * when nothing has been installed yet.
 */
#include "pkg/common/logger/log.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "pkg/common/logger/async_sink.h"
#include "pkg/common/logger/core.h"

namespace taskweave::common::logger {
namespace {

// A formatted call holds two buffers at once, one for the message in EmitFormatted and one for the
// line in LogCore::Write; deeper nesting than four uses a string of its own.
constexpr int kScratchDepth = 4;
// A buffer that grew beyond 64 KiB is released when handed back, so one huge line does not pin
// memory for the life of the thread.
constexpr size_t kScratchKeep = size_t{64} * 1024;

struct ScratchPool {
  std::array<std::string, kScratchDepth> bufs;
  int depth = 0;
};
thread_local ScratchPool tlsScratch;

// 32-bit FNV-1a. The cast keeps bytes from 0x80 up from being sign-extended before the xor.
uint32_t Fnv1a(std::string_view s) {
  uint32_t h = 2166136261u;
  for (char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

std::atomic<FormatLogger*> processLogger{nullptr};

// The logger of last resort: one JSON object per line on standard error, level info.
FormatLogger& FallbackLogger() {
  // Allocated and never deleted, so logging during static destruction still finds it.
  static FormatLogger* fallback = new FormatLogger(NewLogger(
      LoggerOptions{Level::kInfo, std::nullopt, NewFdSink(STDERR_FILENO), NewJsonEncoder(), {}}));
  return *fallback;
}

Result<FormatLogger> BuildConsoleLogger() {
  auto encoder = NewConsoleEncoder();
  if (!encoder) return Fail("no encoder registered for custom_console");
  return NewLogger(
      LoggerOptions{Level::kInfo, std::nullopt, NewFdSink(STDOUT_FILENO), encoder, {}});
}

std::string RunLogPath(const std::string& dir, const std::string& name) {
  std::string path = dir;
  if (path.empty() || path.back() != '/') path += '/';
  return path + name + "-run.log";
}

}  // namespace

namespace detail {

// Takes buffers like a stack: scratches of a thread must end in reverse order of creation, as
// scoped locals do. clear() keeps the capacity for reuse.
Scratch::Scratch() {
  auto& pool = tlsScratch;
  borrowed_ = pool.depth < kScratchDepth;
  if (borrowed_) {
    s_ = &pool.bufs[pool.depth++];
    s_->clear();
  } else {
    s_ = &own_;
  }
}

Scratch::~Scratch() {
  if (borrowed_) {
    if (s_->capacity() > kScratchKeep) {
      // clear() would keep the memory; swapping with an empty string gives it up.
      std::string().swap(*s_);
    }
    --tlsScratch.depth;
  }
}

}  // namespace detail

Sampler::Sampler(SamplingOptions options)
    : options_(options), counters_(new Counter[kSlots * kLevelCount]) {}

// Counts per level and message hash, so different messages that land in the same slot share one
// count.
bool Sampler::Check(Level l, std::string_view message, int64_t nowNs) {
  int li = LevelIndex(l);
  // A level outside the table is counted as info, which keeps the index within the array.
  if (li < 0 || li >= kLevelCount) li = LevelIndex(Level::kInfo);
  Counter& c = counters_[static_cast<size_t>(li) * kSlots + Fnv1a(message) % kSlots];
  int64_t n;
  int64_t resetAt = c.resetAt.load(std::memory_order_acquire);
  if (resetAt > nowNs) {
    n = c.count.fetch_add(1, std::memory_order_relaxed) + 1;
  } else {
    c.count.store(1, std::memory_order_relaxed);
    // Of the threads that find the window over, the one whose exchange succeeds opens the new
    // window as entry 1; the others add themselves to the count.
    if (c.resetAt.compare_exchange_strong(resetAt, nowNs + options_.tick.count(),
                                          std::memory_order_acq_rel)) {
      n = 1;
    } else {
      n = c.count.fetch_add(1, std::memory_order_relaxed) + 1;
    }
  }
  // With first = 10 and thereafter = 5, entries 1 to 10 pass, 11 to 14 are dropped, and 15 and 20
  // pass.
  return n <= options_.first || (n - options_.first) % options_.thereafter == 0;
}

LogCore::LogCore(LoggerOptions options)
    : level_(options.level),
      sink_(std::move(options.sink)),
      encoder_(std::move(options.encoder)),
      clock_(std::move(options.clock)) {
  // Non-positive settings mean no sampling; this also keeps Check from dividing by zero through
  // `thereafter`.
  if (options.sampling && options.sampling->tick.count() > 0 && options.sampling->first > 0 &&
      options.sampling->thereafter > 0) {
    sampler_ = std::make_unique<Sampler>(*options.sampling);
  }
}

void LogCore::Write(Level l, const char* file, int line, std::string_view message,
                    std::string_view context, std::span<const Field* const> fields) const {
  // Read once, so sampler, line stamp and sink all work with the same time.
  const auto now = clock_ ? clock_->Now() : std::chrono::system_clock::now();
  if (sampler_) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
    // Sampling comes before encoding, so a dropped entry costs no encoding. Context and fields are
    // not part of the key; for the "f" calls the message is the formatted text, so different
    // operands count separately.
    if (!sampler_->Check(l, message, ns.count())) return;
  }
  detail::Scratch buf;
  encoder_->EncodeEntry(buf.str(), Entry{l, now, file, line, message}, context, fields);
  if (auto st = sink_->WriteEntry(buf.str(), now); !st) ReportWriteFailure(now, st.error());
}

// level_ is a copy that lets Enabled run without touching the core. It is read through core_, so
// `core` must not be null and core_ must stay declared before level_.
FormatLogger::FormatLogger(std::shared_ptr<const LogCore> core, std::string context)
    : core_(std::move(core)), context_(std::move(context)), level_(core_->level()) {}

void FormatLogger::Emit(Level l, const Message& m, std::string_view msg,
                        std::span<const Field* const> fields) const {
  core_->Write(l, m.file, m.line, msg, context_, fields);
}

void FormatLogger::EmitFormatted(Level l, const Message& format, const common::gofmt::Arg* args,
                                 std::size_t n) const {
  detail::Scratch buf;
  common::gofmt::detail::Format(buf.str(), format.text, args, n);
  // The view into the scratch buffer stays valid because `buf` lives until Write returns.
  core_->Write(l, format.file, format.line, buf.str(), context_, {});
}

FormatLogger FormatLogger::WithFields(std::span<const Field* const> fields) const {
  // Starts from a copy, so this logger keeps its own context. Fields are encoded here once and
  // their text is reused by later lines.
  std::string context = context_;
  for (const Field* f : fields) core_->encoder().AppendField(context, *f);
  return FormatLogger(core_, std::move(context));
}

Status FormatLogger::Sync() const { return core_->Sync(); }

void FormatLogger::Exit() const {
  (void)core_->Sync();
  // _Exit runs no destructors or atexit handlers, so buffered lines depend on the Sync before it.
  std::_Exit(1);
}

FormatLogger NewLogger(LoggerOptions options) {
  return FormatLogger(std::make_shared<const LogCore>(std::move(options)));
}

FormatLogger& GetLogger() {
  if (FormatLogger* p = processLogger.load(std::memory_order_acquire)) return *p;
  static FormatLogger* console = new FormatLogger(NewConsoleLogger());
  FormatLogger* expected = nullptr;
  // Installs the console logger only if the pointer is still null; when SetLogger got there first,
  // its logger stays and the load below returns it.
  processLogger.compare_exchange_strong(expected, console, std::memory_order_acq_rel);
  return *processLogger.load(std::memory_order_acquire);
}

void SetLogger(FormatLogger logger) {
  // Never freed: references handed out by GetLogger stay valid for the life of the process.
  // Replaced loggers stay listed, so they remain reachable rather than leaked.
  static std::mutex retiredMu;
  static auto* retired = new std::vector<FormatLogger*>();  // never destroyed, like the loggers
  // The exchange gives a replaced pointer to exactly one caller, so it is listed once.
  FormatLogger* old =
      processLogger.exchange(new FormatLogger(std::move(logger)), std::memory_order_acq_rel);
  if (old != nullptr) {
    std::lock_guard<std::mutex> lock(retiredMu);
    retired->push_back(old);
  }
}

FormatLogger NewConsoleLogger() {
  auto console = BuildConsoleLogger();
  if (console) return *console;
  std::string msg = "new console log error " + console.error().Text() + "\n";
  (void)WriteAll(STDOUT_FILENO, msg);
  return FallbackLogger();
}

Result<FormatLogger> NewRunLogger(const std::string& name, const config::CoreInfo& info,
                                  std::shared_ptr<const WallClock> clock,
                                  const RunLogOptions& options) {
  auto sink = CreateSink(info.Rolling, RunLogPath(info.FilePath, name), clock);
  if (!sink) return Fail(sink.error());
  if (options.async) {
    *sink = NewAsyncSink(std::move(*sink), AsyncSinkOptions{options.asyncBufferBytes});
  }
  LoggerOptions o;
  o.level = ParseLevel(info.Level);
  // A zero in one of the three turns sampling off; negative values are filtered by the LogCore
  // constructor.
  if (info.Tick != 0 && info.First != 0 && info.Thereafter != 0) {
    o.sampling = SamplingOptions{std::chrono::seconds(info.Tick), info.First, info.Thereafter};
  }
  o.sink = std::move(*sink);
  o.encoder = NewCustomEncoder();
  o.clock = std::move(clock);
  return NewLogger(std::move(o));
}

Status InitRunLog(const std::string& configPath, const std::string& name,
                  const RunLogOptions& options) {
  auto info = config::GetCoreInfo(configPath);
  if (!info) return Fail(info.error());
  if (info->Disable) return Ok();
  // The null clock means the system clock. SetLogger comes last, so a failure up to here leaves
  // the current logger in place.
  auto logger = NewRunLogger(name, *info, nullptr, options);
  if (!logger) return Fail(logger.error());
  SetLogger(std::move(*logger));
  return Ok();
}

Status InitRunLogByParam(const std::string& configPath, const std::string& name,
                         const RunLogOptions& options) {
  // Differs from InitRunLog only in how the configuration is read.
  auto info = config::GetCoreInfoByParam(configPath);
  if (!info) return Fail(info.error());
  if (info->Disable) return Ok();
  auto logger = NewRunLogger(name, *info, nullptr, options);
  if (!logger) return Fail(logger.error());
  SetLogger(std::move(*logger));
  return Ok();
}

Result<FormatLogger> InitRunLogWithConfig(const std::string& name, const config::CoreInfo& info,
                                          const RunLogOptions& options) {
  // `Disable` is not consulted on this path: the caller gets a logger even when it is set.
  if (auto st = config::ValidateFields(info); !st) return Fail(st.error());
  return NewRunLogger(name, info, nullptr, options);
}

}  // namespace taskweave::common::logger
