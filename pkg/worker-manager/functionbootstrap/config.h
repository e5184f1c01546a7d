// The system-function configuration: one file that describes the two functions the platform
// runs for itself, {"faascontroller": ..., "faasscheduler": ...}, each with its runtime, sizes,
// handlers, the path of its code package and, for the faas controller, its custom
// configuration. Plain values; InitConfig may run from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/result/result.h"

namespace taskweave::worker_manager::functionbootstrap {

inline constexpr std::string_view kTwJsonPackage = "functionbootstrap";

inline constexpr std::string_view kDefaultConfigPath =
    "/home/zd/function_config/system-function-config.json";
inline constexpr std::string_view kFaasController = "faascontroller";
inline constexpr std::string_view kFaasScheduler = "faasscheduler";

struct FunctionConfig {
  std::string InitHandler;
  std::string CallHandler;
  std::string CheckpointHandler;
  std::string RecoverHandler;
  std::string ShutdownHandler;
  std::string SignalHandler;
  std::string Runtime;
  double Timeout = 0;
  double Memory = 0;
  double CPU = 0;
  std::optional<double> ConcurrentNum;
  common::jsoncodec::Int InstanceNum = 0;  // not used by the bootstrap
  std::string PackagePath;                 // the code package, a ZIP file
  // The faas controller's custom configuration, a JSON text; it may carry settings that are
  // secrets, so it is never logged.
  std::string CustomConfig;
};
TW_JSON_RECORD(FunctionConfig, Field("initHandler", &FunctionConfig::InitHandler),
               Field("callHandler", &FunctionConfig::CallHandler),
               Field("checkpointHandler", &FunctionConfig::CheckpointHandler),
               Field("recoverHandler", &FunctionConfig::RecoverHandler),
               Field("shutdownHandler", &FunctionConfig::ShutdownHandler),
               Field("signalHandler", &FunctionConfig::SignalHandler),
               Field("runtime", &FunctionConfig::Runtime),
               Field("timeout", &FunctionConfig::Timeout), Field("memory", &FunctionConfig::Memory),
               Field("cpu", &FunctionConfig::CPU),
               Field("concurrentNum", &FunctionConfig::ConcurrentNum),
               Field("instanceNum", &FunctionConfig::InstanceNum),
               Field("packagePath", &FunctionConfig::PackagePath),
               Field("customConfig", &FunctionConfig::CustomConfig))

struct Config {
  std::optional<FunctionConfig> FaasController;
  std::optional<FunctionConfig> FaasScheduler;
};
TW_JSON_RECORD(Config, Field("faascontroller", &Config::FaasController),
               Field("faasscheduler", &Config::FaasScheduler))

// Reads the file (its path made absolute) and decodes it. A file without one of the two
// functions is refused: there would be nothing to deploy it from.
Result<Config> InitConfig(const std::string& path);

// The functions by name.
std::map<std::string, FunctionConfig> GetFunctionConfigs(const Config& config);

// The entry as it may be logged: its name and the fields that are not secrets.
std::string Describe(const std::string& name, const FunctionConfig& config);

}  // namespace taskweave::worker_manager::functionbootstrap
