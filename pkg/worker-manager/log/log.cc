/*
 * Keeps one process-wide logger behind an atomic pointer and sends it the joined request lines.
 * Start-up may store a logger first; otherwise the first write tries to create one. A write drops
 * its line if there is still no logger or debug level is off.
 */
#include "pkg/worker-manager/log/log.h"

#include <atomic>
#include <mutex>

#include "pkg/common/logger/interface_logger.h"
#include "pkg/common/logger/log.h"

namespace taskweave::worker_manager::log {

namespace logger = common::logger;

namespace {

// Release stores pair with acquire loads, so a reader that sees the pointer also sees a finished
// logger.
std::atomic<const logger::InterfaceLogger*> interLogger{nullptr};
std::once_flag defaultOnce;

}  // namespace

Status CreateInterLogger(const std::string& logPath) {
  logger::InterfaceEncoderConfig cfg;
  cfg.ModuleName = "WorkerManager";
  auto made = logger::NewInterfaceLogger(logPath, "worker-manager-interface", cfg);
  if (!made) {
    return Fail(made.error());
  }
  // Kept for the life of the process: handlers may still be writing at exit.
  interLogger.store(new logger::InterfaceLogger(std::move(*made)), std::memory_order_release);
  return Ok();
}

std::string InterfaceLine(const InterfaceLog& r) {
  std::string out;
  out.reserve(r.BusinessID.size() + r.FunctionName.size() + r.Version.size() + r.TraceID.size() +
              r.Code.size() + r.InnerCode.size() + r.Desc.size() + 6);
  for (const std::string* f :
       {&r.BusinessID, &r.FunctionName, &r.Version, &r.TraceID, &r.Code, &r.InnerCode, &r.Desc}) {
    // Compares addresses, not text, so empty fields keep their place: "a", "f" and five empty
    // fields give "a|f|||||".
    if (f != &r.BusinessID) {
      out.push_back('|');
    }
    out.append(*f);
  }
  return out;
}

void Write(const InterfaceLog& r) {
  if (interLogger.load(std::memory_order_acquire) == nullptr) {
    // Concurrent first writers wait here for a single attempt. A failed attempt still uses up the
    // flag, so it is not repeated.
    std::call_once(defaultOnce, [] {
      if (interLogger.load(std::memory_order_acquire) != nullptr) {
        return;
      }
      if (auto st = CreateInterLogger(std::string(kDefaultLogPath)); !st) {
        logger::GetLogger().Errorf("failed to create interface logger with error %s",
                                   st.error().Text());
      }
    });
  }
  const logger::InterfaceLogger* l = interLogger.load(std::memory_order_acquire);
  if (l == nullptr || !l->Logger().Enabled(logger::Level::kDebug)) {
    return;
  }
  l->Write(InterfaceLine(r));
}

void SetInterLoggerForTest(const logger::InterfaceLogger* l) {
  interLogger.store(l, std::memory_order_release);
}

}  // namespace taskweave::worker_manager::log
