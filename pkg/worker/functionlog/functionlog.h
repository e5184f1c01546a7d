// The user-function log of the worker: a rotating file "user-function.log" of JSON lines
// {"Level","Message","Tenant","PodName",...}, one logger per process; and STDLogger, the writer
// that receives a runtime process's standard output. All calls are safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/common/logger/log.h"
#include "pkg/common/result/result.h"
#include "pkg/common/utils/utils.h"
#include "pkg/worker/config/config.h"
#include "pkg/worker/urn/urn.h"

namespace taskweave::worker::functionlog {

inline constexpr const char* kFunctionLogFile = "user-function.log";

class FunctionLogger {
 public:
  FunctionLogger(common::logger::FormatLogger writer, std::string logLevel, std::string directory);

  void SetLogLevel(const std::string& level);
  std::string LogLevel() const;
  int FunctionCapability() const { return functionCapability_; }
  void SetFunctionCapability(int c) { functionCapability_ = c; }
  const common::logger::FormatLogger& Writer() const { return writer_; }
  // The directory of the log file.
  const std::string& Directory() const { return directory_; }

 private:
  common::logger::FormatLogger writer_;
  mutable std::mutex mu_;
  std::string logLevel_;
  std::string directory_;
  int functionCapability_ = 0;
};

// The directory of the user-function log: `function-log` when set, else commandLine.logDir;
// in multi-runtime mode joined with the runtime ID; made absolute.
Result<std::string> FunctionLogDir(const config::Configuration& c,
                                   const common::utils::EnvLookup& getenv);

// Builds a function logger (no process-wide state); the tenant comes from the runtime's URN
// in urns.
Result<std::shared_ptr<FunctionLogger>> NewFunctionLogger(
    const config::Configuration& c, const urn::URNTable& urns,
    const common::utils::EnvLookup& getenv = common::utils::GetEnv);

// The process-wide logger: the first call creates it from c ("failed to new FunctionLogger"
// when that fails); every later call returns the same logger (null after a failed creation)
// and no error.
Result<std::shared_ptr<FunctionLogger>> GetFunctionLogger(const config::Configuration& c);

class STDLogger {
 public:
  using Callback = std::function<void(std::string_view)>;
  // Set before the runtime process starts.
  void RegisterLogCallback(Callback cb);
  // Logs at debug level, prints the text to the worker's standard output and hands it to the
  // callback; empty input does nothing and returns 0.
  Result<std::size_t> Write(std::string_view content);

 private:
  Callback logCallback_;
};

}  // namespace taskweave::worker::functionlog
