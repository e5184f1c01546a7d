// The custom runtime's two files: "custom-runtime-config.yaml" (routes, header names and
// variable names of the local runtime API) and "runtime.json" (the largest result body). Each
// file is read once per store; a failure is kept, so every later call fails the same way.
// Stores are safe from any thread.
#pragma once

#include <string>

#include "pkg/common/concurrency/once.h"
#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/result/result.h"

namespace taskweave::worker::runtime::custom::config {

inline constexpr std::string_view kTwJsonPackage = "config";

inline constexpr const char* kServerConfigFile = "/home/zd/config/custom-runtime-config.yaml";
inline constexpr const char* kRuntimeConfigFile = "/home/zd/config/runtime.json";

struct ServerURL {
  std::string ReadyPath;
  std::string NextPath;
  std::string ResponsePath;
  std::string ErrorPath;
};

struct ServerHeaders {
  std::string HeaderInvokeIDKey;
  std::string HeaderTraceIDKey;
  std::string HeaderAccessKey;
  std::string HeaderSecretKey;
  std::string HeaderAuthToken;
  std::string HeaderSecurityToken;
};

struct ServerEnvKey {
  std::string RuntimeProject;
  std::string RuntimeFuncName;
  std::string RuntimeFuncVersion;
  std::string RuntimePackage;
  std::string RuntimeHandler;
  std::string RuntimeTime;
  std::string RuntimeUserData;
  std::string RuntimeCPU;
  std::string RuntimeMemory;
  std::string RuntimeCodeRoot;
  std::string RuntimeAPIAddr;
};

struct ServerConfiguration {
  config::ServerURL ServerURL;
  config::ServerHeaders ServerHeaders;
  config::ServerEnvKey ServerEnvKey;
};

struct RuntimeConfigSingleton {
  std::string MaxRequestBodySize;  // MiB, a decimal number
};
TW_JSON_RECORD(RuntimeConfigSingleton,
               Field("maxRequestBodySize", &RuntimeConfigSingleton::MaxRequestBodySize))
TW_JSON_EXTERN(RuntimeConfigSingleton)

class Store {
 public:
  Store(std::string serverConfigFile = kServerConfigFile,
        std::string runtimeConfigFile = kRuntimeConfigFile)
      : serverFile_(std::move(serverConfigFile)), runtimeFile_(std::move(runtimeConfigFile)) {}
  // After a failed read: "failed to get custom-runtime-config config".
  Result<ServerConfiguration> GetServerConfig();
  Result<RuntimeConfigSingleton> GetRuntimeConfig();

 private:
  std::string serverFile_;
  std::string runtimeFile_;
  common::concurrency::OnceOnly<ServerConfiguration> server_;
  common::concurrency::OnceOnly<RuntimeConfigSingleton> runtime_;
};

// The process's store; its paths may be set before the first read (tests move them).
Store& ProcessStore();
void SetProcessFiles(std::string serverConfigFile, std::string runtimeConfigFile);

Result<ServerConfiguration> GetServerConfig();
Result<RuntimeConfigSingleton> GetRuntimeConfig();

}  // namespace taskweave::worker::runtime::custom::config
