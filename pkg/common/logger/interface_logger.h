// InterfaceLogger: the access log a module serving HTTP APIs keeps beside its run log, one line
// per served request with a message the module assembles itself. Write may be called from many
// threads; it only hands the line to the logger's writer thread (Logger().Sync() writes out
// what is buffered).
#pragma once

#include <functional>
#include <string>

#include "pkg/common/logger/log.h"
#include "pkg/common/result/result.h"

namespace taskweave::common::logger {

// Settings a caller passes. The texts are kept with the logger but never written into a line;
// the caller is always written in the short form ("dir/file:line").
struct InterfaceEncoderConfig {
  std::string ModuleName;
  std::string HTTPMethod;
  std::string ModuleFrom;
  std::string TenantID;
  std::string FuncName;
  std::string FuncVer;
  // A caller formatter a module may pass; the logger always writes the short form instead.
  std::function<void(std::string& out, const char* file, int line)> EncodeCaller = nullptr;
};

class InterfaceLogger {
 public:
  InterfaceLogger(FormatLogger logger, InterfaceEncoderConfig config)
      : logger_(std::move(logger)), config_(std::move(config)) {}

  // Logs the message at debug level with no fields (so lines appear only with "level": debug).
  void Write(Message message) const { logger_.Debug(message); }

  const InterfaceEncoderConfig& Config() const { return config_; }
  const FormatLogger& Logger() const { return logger_; }

 private:
  FormatLogger logger_;
  InterfaceEncoderConfig config_;
};

// Reads the configuration at `configPath` (any failure: the defaults) and opens
// "<FilePath>/<name>.log". Only a failure to open the writer is returned.
Result<InterfaceLogger> NewInterfaceLogger(const std::string& configPath, const std::string& name,
                                           const InterfaceEncoderConfig& config,
                                           std::shared_ptr<const WallClock> clock = nullptr);

}  // namespace taskweave::common::logger
