// The worker manager's interface log: one "|"-joined access line per create and delete request,
// written at debug level to "worker-manager-interface.log" beside the run log.
#pragma once

#include <string>
#include <string_view>

#include "pkg/common/result/result.h"

namespace taskweave::common::logger {
class InterfaceLogger;
}

namespace taskweave::worker_manager::log {

// The line's fields, in their order.
struct InterfaceLog {
  std::string BusinessID;
  std::string FunctionName;
  std::string Version;
  std::string TraceID;
  std::string Code;
  std::string InnerCode;
  std::string Desc;
};

// The log directory used when start-up made no interface logger.
inline constexpr std::string_view kDefaultLogPath = "/home/zd/log";

// Builds the process-wide interface logger from the log path (a log configuration file, else
// its defaults). Called once by start-up before anything is served.
Status CreateInterLogger(const std::string& logPath);

// The seven fields joined with "|".
std::string InterfaceLine(const InterfaceLog& r);

// Writes one line; the first write without a logger makes one at kDefaultLogPath. Lines are
// dropped while no logger exists.
void Write(const InterfaceLog& r);

// Replaces the process-wide logger (tests); null: none.
void SetInterLoggerForTest(const common::logger::InterfaceLogger* l);

}  // namespace taskweave::worker_manager::log
