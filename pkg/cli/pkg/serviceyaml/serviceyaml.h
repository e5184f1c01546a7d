// The service description records of the management client library: a service, its kind and
// its functions' settings. Plain values.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace taskweave::cli::pkg::serviceyaml {

struct HTTPTrigger {
  std::string Path;                  // "path"
  std::vector<std::string> Methods;  // "methods"
  bool AuthFlag = false;             // "authFlag"
};

struct TimerTrigger {
  std::string Schedule;        // "schedule"
  std::string Payload;         // "payload"
  std::string InvocationType;  // "invocationType"
  bool Switch = false;         // "switch"
  std::string StateKey;        // "stateKey"
};

struct TriggerConf {
  std::optional<HTTPTrigger> HTTP;    // "http"
  std::optional<TimerTrigger> Timer;  // "timer"
};

struct FunctionConfig {
  std::optional<double> MinInstance;               // "minInstance"
  std::optional<double> MaxInstance;               // "maxInstance"
  std::optional<double> ConcurrentNum;             // "concurrentNum"
  std::string Handler;                             // "handler"
  std::string Initializer;                         // "initializer"
  long long InitializerTimeout = 0;                // "initializerTimeout"
  std::string Description;                         // "description"
  std::map<std::string, std::string> Environment;  // "environment"
  std::map<std::string, double> CustomResources;   // "customResources"
  std::string Runtime;                             // "runtime"
  double Memory = 0;                               // "memory"
  double Timeout = 0;                              // "timeout"
  std::vector<TriggerConf> Triggers;               // "events"
  std::vector<std::string> Layers;                 // "layers": "layerName:version"
  std::string PoolType;                            // "poolType"
  double CPU = 0;                                  // "cpu"
  std::string InitHandler;                         // "initHandler"
  std::string CallHandler;                         // "callHandler"
  std::string CheckpointHandler;                   // "checkpointHandler"
  std::string RecoverHandler;                      // "recoverHandler"
  std::string ShutdownHandler;                     // "shutdownHandler"
  std::string SignalHandler;                       // "signalHandler"
  std::string StorageType;                         // "storageType"
  std::string CodePath;                            // "codePath"
};

struct FunctionDefaultConfig {
  std::string Runtime;  // "runtime"
  double Memory = 0;    // "memory"
  double Timeout = 0;   // "timeout"
};

struct Info {
  std::string Service;                              // "service"
  std::string Kind;                                 // "kind"
  std::string Description;                          // "description"
  FunctionDefaultConfig Default;                    // "default"
  std::map<std::string, FunctionConfig> Functions;  // "functions"
};

}  // namespace taskweave::cli::pkg::serviceyaml
