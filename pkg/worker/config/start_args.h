// The worker's command-line start arguments, also the "commandLine" section of the worker's
// YAML configuration. A plain value record: copy freely, no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/result/result.h"
#include "pkg/worker/config/json_package.h"

namespace YAML {
class Node;
}  // namespace YAML

namespace taskweave::worker::config {

struct StartArgs {
  std::string LogDir;               // "logDir"
  std::string ConfFile;             // "confFile"
  std::string LogConfigFile;        // "logConfigFile"
  std::string ResourcePath;         // "resource_path"
  bool IsLoaded = false;            // "isLoaded"
  std::int64_t CPU = 0;             // "cpu"
  std::int64_t Memory = 0;          // "memory"
  std::int64_t RuntimeMgrPort = 0;  // "RuntimeMgrPort"
  std::int64_t BusServerPort = 0;   // "BusServerPort"
  std::string LocalSchedulerPort;   // "LocalSchedulerPort"
  std::string WorkerAgentPort;      // "WorkerAgentPort"
  std::string DataSystemPort;       // "DataSystemPort"

  friend bool operator==(const StartArgs&, const StartArgs&) = default;
};
// JSON form inside a runtime configuration: the field names as keys.
TW_JSON_RECORD(StartArgs, Field("LogDir", &StartArgs::LogDir),
               Field("ConfFile", &StartArgs::ConfFile),
               Field("LogConfigFile", &StartArgs::LogConfigFile),
               Field("ResourcePath", &StartArgs::ResourcePath),
               Field("IsLoaded", &StartArgs::IsLoaded), Field("CPU", &StartArgs::CPU),
               Field("Memory", &StartArgs::Memory),
               Field("RuntimeMgrPort", &StartArgs::RuntimeMgrPort),
               Field("BusServerPort", &StartArgs::BusServerPort),
               Field("LocalSchedulerPort", &StartArgs::LocalSchedulerPort),
               Field("WorkerAgentPort", &StartArgs::WorkerAgentPort),
               Field("DataSystemPort", &StartArgs::DataSystemPort))

// Every field is optional and IsLoaded is not checked, so any record is valid; kept so the
// configuration loader validates each section the same way.
Status Validate(const StartArgs& args);

// The YAML mapping of the record, keys in field order; numeric-looking texts are quoted so they
// read back as texts.
std::string MarshalYaml(const StartArgs& args);
// Reads a YAML mapping; missing keys keep their zero values, unknown keys are ignored, a value
// of the wrong type is an error naming its line.
Result<StartArgs> UnmarshalYaml(std::string_view text);

// Node forms for callers that hold the whole configuration document.
void EncodeYaml(const StartArgs& args, YAML::Node& node);
Status DecodeYaml(const YAML::Node& node, StartArgs& args);

}  // namespace taskweave::worker::config
