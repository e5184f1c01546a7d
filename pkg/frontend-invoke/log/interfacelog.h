// The frontend's access log ("frontend-interface.log"): one "|"-joined line per finished
// invocation (InterfaceLog) and per HTTP trigger request (TriggerInterfaceLogger), written at
// debug level, so under the default level INFO nothing is written and no line is built.
// The logger is made once, on the first write; when it cannot be made, lines are dropped.
// Write and TriggerInterLogWrite are safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace taskweave::common::logger {
class InterfaceLogger;
}

namespace taskweave::frontend_invoke::log {

struct InterfaceLog {
  std::string BusinessID;
  std::string TentID;
  std::string SrcAppID;
  std::string Alias;
  std::string Version;
  std::string FunctionName;
  std::string TraceID;
  std::string Code;
  std::string InnerCode;
  std::string Desc;
  int64_t Cost = 0;
  int64_t ColdStart = 0;
  int64_t Exec = 0;
  int64_t GetPod = 0;
  int64_t SpecifyPod = 0;
  int64_t DeployFunction = 0;
  int64_t DeployLayers = 0;
  int64_t StartFunction = 0;
  int64_t DescribePod = 0;
};

struct TriggerInterfaceLogger {
  std::string InterfaceName;
  std::string MethodName;
  std::string AppID;
  std::string ResourceID;
  std::string Region;
  std::string BusinessID;
  std::string FunctionName;
  std::string Version;
  std::string Alias;
  std::string TraceID;
  std::string RetCodeMsg;
  std::string StartTime;
  std::string CostTime;
};

// The 19-field and the 12-field line.
void AppendInterfaceLine(std::string& out, const InterfaceLog& r);
void AppendTriggerLine(std::string& out, const TriggerInterfaceLogger& r);

// Whether a line would be written now (opens the access log on first use).
bool Enabled();
void Write(const InterfaceLog& record);
void TriggerInterLogWrite(const TriggerInterfaceLogger& record);

// The access logger, or null when it could not be made.
const common::logger::InterfaceLogger* AccessLogger();
// Tests: use this logger instead of the one made from the environment (before the first write).
void SetAccessLoggerForTest(const common::logger::InterfaceLogger* logger);

}  // namespace taskweave::frontend_invoke::log
