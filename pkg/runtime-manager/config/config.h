// The runtime manager's configuration record, read from its own JSON file and embedded in the
// worker's configuration as runtime.rmconfig ("rmConfig"). Plain values; the process-wide
// record of GetConfig is made once and then only read, from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/result/result.h"

namespace taskweave::runtime_manager::config {

inline constexpr std::string_view kTwJsonPackage = "config";

// Settings of one runtime kind; the entry "initial" gives the first runtime port.
struct RuntimeConfig {
  std::int32_t Port = 0;
  bool Enable = false;
  std::vector<std::string> CustomArgs;
  std::map<std::string, std::string> Addition;
  std::string TraceMasterAddress;

  friend bool operator==(const RuntimeConfig&, const RuntimeConfig&) = default;
};
TW_JSON_RECORD(RuntimeConfig, Field("port", &RuntimeConfig::Port),
               Field("enable", &RuntimeConfig::Enable),
               Field("customArgs", &RuntimeConfig::CustomArgs),
               Field("addition", &RuntimeConfig::Addition),
               Field("traceMasterAddress", &RuntimeConfig::TraceMasterAddress))
TW_JSON_EXTERN(RuntimeConfig)

struct Config {
  std::string LokiPath;
  common::jsoncodec::Int PortNum = 0;     // number of runtime ports, 1 to 3000
  common::jsoncodec::Int RetryTimes = 0;  // start retries, 0 or more
  std::int32_t ServerPort = 0;            // TCP port of the runtime manager
  common::jsoncodec::Int RecycleLog = 0;  // seconds until a stopped runtime's logs go; <0 never
  std::string MetricsCollectorType;
  std::map<std::string, RuntimeConfig> RuntimeConfigs;  // runtime kind name -> settings
  bool UseNewRuntimePath = false;

  friend bool operator==(const Config&, const Config&) = default;
};
TW_JSON_RECORD(Config, Field("LokiPath", &Config::LokiPath), Field("portNum", &Config::PortNum),
               Field("retryTimes", &Config::RetryTimes), Field("serverPort", &Config::ServerPort),
               Field("recycleLog", &Config::RecycleLog),
               Field("metricsCollectorType", &Config::MetricsCollectorType),
               Field("runtimeConfigs", &Config::RuntimeConfigs),
               Field("useNewRuntimePath", &Config::UseNewRuntimePath))
TW_JSON_EXTERN(Config)

inline constexpr std::string_view kInitialRuntime = "initial";

// The two directory settings of the runtime manager (its flags runtime_dir and
// runtime_logs_dir) that a passing check makes absolute.
struct RuntimeDirs {
  std::string* runtimeDir = nullptr;
  std::string* runtimeLogsDir = nullptr;
};

// Reads, decodes and validates the JSON file at path. No process-wide state; each failure is
// logged with its own text and returned as it is.
Result<Config> LoadConfig(std::string_view path);

// The process-wide record: the first call loads the file at path (LoadConfig); every call
// returns the same record, or "failed to get runtime manager config" when the first load failed
// (never retried). The path of later calls is ignored. Safe from any thread.
Result<const Config*> GetConfig(std::string_view path);

// The range checks of the record, first failure wins: "retryTimes is invalid", "portNum is
// invalid", "serverPort is invalid", "runtime start port is invalid". When all pass, each
// non-null directory of dirs is replaced by its absolute form ("runtime path is invalid: %s",
// "runtime logs path is invalid: %s" when that fails).
Status CheckRuntimeConfig(const Config& c, const RuntimeDirs& dirs = {});

}  // namespace taskweave::runtime_manager::config
