/*
 * Builds the logger that writes user-function output as JSON lines to a rotating file, and
 * forwards raw process output to standard output and a callback. GetFunctionLogger runs
 * NewFunctionLogger once per process, which takes the directory from FunctionLogDir and the tenant
 * from the URN table, so the runtime's URN must be registered before the first call. The
 * configured level is kept only as text beside the writer, whose own threshold is debug.
 */
#include "pkg/worker/functionlog/functionlog.h"

#include <cstdio>

#include "pkg/common/concurrency/once.h"
#include "pkg/common/jsoncodec/text.h"
#include "pkg/common/logger/encoder.h"
#include "pkg/common/logger/rotating_writer.h"
#include "pkg/common/utils/gopath.h"

namespace taskweave::worker::functionlog {
namespace {

namespace logger = common::logger;
namespace utils = common::utils;

// 52428800 bytes for one file.
constexpr std::int64_t kMaxSizeBytes = 50LL * 1024 * 1024;
constexpr std::int64_t kMaxBackups = 10;

// {"Level":"INFO","Message":"..."} then the context and call fields; no time, no caller.
class FunctionLineEncoder final : public logger::Encoder {
 public:
  FunctionLineEncoder() : fields_(logger::NewJsonEncoder()) {}
  void AppendField(std::string& out, const logger::Field& f) const override {
    fields_->AppendField(out, f);
  }
  void EncodeEntry(std::string& out, const logger::Entry& e, std::string_view context,
                   std::span<const logger::Field* const> fields) const override {
    // The level opens the object without a comma, so whatever follows has to bring its own; the
    // context and each appended field do.
    out.append("{\"Level\":");
    common::jsoncodec::AppendString(out, logger::LevelText(e.level));
    out.append(",\"Message\":");
    common::jsoncodec::AppendString(out, e.message);
    // Appended as it is, because the context is already encoded JSON; escaping it again would
    // spoil the line.
    out.append(context);
    for (const logger::Field* f : fields) AppendField(out, *f);
    out.append("}\n");
  }

 private:
  std::shared_ptr<const logger::Encoder> fields_;
};

}  // namespace

FunctionLogger::FunctionLogger(logger::FormatLogger writer, std::string logLevel,
                               std::string directory)
    : writer_(std::move(writer)),
      logLevel_(std::move(logLevel)),
      directory_(std::move(directory)) {}

void FunctionLogger::SetLogLevel(const std::string& level) {
  logger::GetLogger().Infof("set function log level: %s", level);
  // Taken after the message above, so the lock is not held while that is logged. Only the stored
  // text changes, not the writer's threshold.
  std::lock_guard lock(mu_);
  logLevel_ = level;
}

std::string FunctionLogger::LogLevel() const {
  // The copy is made under the lock; a reference would let the caller read while SetLogLevel
  // writes.
  std::lock_guard lock(mu_);
  return logLevel_;
}

Result<std::string> FunctionLogDir(const config::Configuration& c, const utils::EnvLookup& getenv) {
  std::string dir = getenv("function-log");
  if (dir.empty()) dir = c.CommandLine.LogDir;
  // The file name is the same for every runtime, so with several of them the ID keeps their files
  // apart: "/logs" and "rt-7" give "/logs/rt-7".
  if (c.MultiRtMode) dir = utils::JoinPath({dir, c.Runtime.RuntimeID});
  return utils::AbsPath(dir);
}

Result<std::shared_ptr<FunctionLogger>> NewFunctionLogger(const config::Configuration& c,
                                                          const urn::URNTable& urns,
                                                          const utils::EnvLookup& getenv) {
  auto dir = FunctionLogDir(c, getenv);
  if (!dir) return Fail(dir.error());
  logger::RotatingOptions ro;
  ro.filename = utils::JoinPath({*dir, kFunctionLogFile});
  ro.maxSizeBytes = kMaxSizeBytes;
  ro.maxBackups = kMaxBackups;
  ro.compress = true;
  logger::LoggerOptions lo;
  // Lets debug lines through whatever FuncLogLevel says.
  lo.level = logger::Level::kDebug;
  lo.sink = std::make_shared<logger::RotatingWriter>(std::move(ro));
  lo.encoder = std::make_shared<FunctionLineEncoder>();
  logger::FormatLogger writer = logger::NewLogger(std::move(lo));

  auto parsed = urns.GetRuntimeURN(c.Runtime.RuntimeID);
  // An unregistered runtime ID ends here, and the writer built above is dropped on return.
  if (!parsed) {
    logger::GetLogger().Errorf("failed to get function URN, error: %s", parsed.error().Text());
    return Fail(parsed.error());
  }
  writer = writer.With(logger::String("Tenant", parsed->TenantID),
                       logger::String("PodName", getenv("PodName")));
  return std::make_shared<FunctionLogger>(std::move(writer), c.Runtime.FuncLogLevel, *dir);
}

Result<std::shared_ptr<FunctionLogger>> GetFunctionLogger(const config::Configuration& c) {
  // Keeps the first outcome, success or failure, for the life of the process; a failed creation is
  // not tried again.
  static common::concurrency::OnceOnly<std::shared_ptr<FunctionLogger>> once;
  bool first = false;
  const auto& r = once.Do([&]() -> Result<std::shared_ptr<FunctionLogger>> {
    // Local to this call, so it turns true only for the caller whose lambda actually ran.
    first = true;
    auto l = NewFunctionLogger(c, urn::FuncURNMgr());
    if (!l) return Fail(l.error());
    (*l)->SetFunctionCapability(static_cast<int>(c.FunctionCapability));
    return l;
  });
  // After a failure the creating call gets the error and later ones a null pointer without an
  // error, so callers must check both.
  if (!r) {
    if (first) return Fail("failed to new FunctionLogger");
    return std::shared_ptr<FunctionLogger>();
  }
  return *r;
}

void STDLogger::RegisterLogCallback(Callback cb) { logCallback_ = std::move(cb); }

Result<std::size_t> STDLogger::Write(std::string_view content) {
  logger::GetLogger().Debugf("receive write invoke, content=%s, length=%d.", content,
                             static_cast<long long>(content.size()));
  // Comes after the debug line, so empty writes are logged too.
  if (content.empty()) return std::size_t{0};
  // Written by length, as a string_view need not end in a zero byte and may contain some.
  std::fwrite(content.data(), 1, content.size(), stdout);
  std::fflush(stdout);
  // Calling an empty std::function would throw, and registering a callback is optional.
  if (logCallback_) logCallback_(content);
  return content.size();
}

}  // namespace taskweave::worker::functionlog
