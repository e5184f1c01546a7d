// What the runtime manager reads of one start request: a plain view of the fields of the
// worker's start body and its per-runtime configuration that the command line, the
// environment, the log files and the collectors use. The request server fills it from the
// decoded body; nothing here depends on the worker's records.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace taskweave::runtime_manager::runtime {

struct StartRequest {
  std::string Version;  // language and version, e.g. "java8", "python3.7"
  std::string RuntimeID;
  std::string TraceID;
  std::string JobID;
  bool HasConf = true;  // false when the body's configuration was null

  // Runtime section of the configuration.
  std::string URN;
  std::string EntryFile;
  std::string Language;
  std::string BusAddress;
  std::string LogicInstanceID;
  std::map<std::string, std::string> HookHandler;
  int64_t CPU = 0;  // millicores
  int64_t Mem = 0;  // MiB

  // Deployment section.
  std::string DeployDir;
  std::string BucketID;
  std::string ObjectID;
  std::string LayerInfo;  // base64 of a JSON list of layer records
  std::string DeployType;

  std::map<std::string, std::string> UserEnvs;
};

// The runtime manager's settings the builders read (flags and configuration record).
struct Settings {
  std::string runtimeDir = "/home/zduser";      // runtime_dir
  std::string runtimeLogsDir = "/home/zduser";  // runtime_logs_dir
  std::string pythonDependencyPath;             // pythonDependencyPath
  bool useNewRuntimePath = false;
  // customArgs of the configuration entry "java8"; absent when there is no such entry or key.
  std::optional<std::vector<std::string>> java8CustomArgs;
  std::string logLevel = "INFO";  // the runtime log level
};

}  // namespace taskweave::runtime_manager::runtime
