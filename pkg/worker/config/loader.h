// Loading the worker configuration: the process-wide start arguments, the process-wide
// Configuration made from the YAML file at the first GetWorkerConfig, the cached isLoaded
// answer, and the object storage key files. Loader does the work and can be built by tests
// on its own; the free functions use the one process-wide Loader. All calls are safe from any
// thread; each first-use value is made once and a failure is never retried.
#pragma once

#include <memory>
#include <string>

#include "pkg/common/concurrency/once.h"
#include "pkg/common/result/result.h"
#include "pkg/common/utils/utils.h"
#include "pkg/worker/config/config.h"
#include "pkg/worker/config/start_args.h"

namespace taskweave::worker::config {

inline constexpr const char* kAccessKeyFile = "s3-storage-ak";
inline constexpr const char* kSecretKeyFile = "s3-storage-sk";

class Loader {
 public:
  explicit Loader(common::utils::EnvLookup getenv = common::utils::GetEnv);

  // The first call wins; later calls change nothing.
  void InitStartArgs(const StartArgs& args);
  // Null until InitStartArgs.
  const StartArgs* GetStartArgs() const;
  // The first call loads; every call returns the same record or "failed to get worker config".
  Result<Configuration*> GetWorkerConfig();
  // commandLine.isLoaded of the file, read again at the first call; false on any failure.
  bool GetRestartConfigOfLoad();

 private:
  Result<std::unique_ptr<Configuration>> Load();

  common::utils::EnvLookup getenv_;
  common::concurrency::OnceOnly<StartArgs> args_;
  common::concurrency::OnceOnly<std::unique_ptr<Configuration>> config_;
  common::concurrency::OnceOnly<bool> loaded_;
};

Loader& ProcessLoader();
inline void InitStartArgs(const StartArgs& args) { ProcessLoader().InitStartArgs(args); }
inline Result<Configuration*> GetWorkerConfig() { return ProcessLoader().GetWorkerConfig(); }
inline bool GetRestartConfigOfLoad() { return ProcessLoader().GetRestartConfigOfLoad(); }

// runtime.timeout at load: above 0 it becomes value + 9100, at most 8640000; else 10000.
std::int64_t NormaliseTimeout(std::int64_t timeout);

// Replaces the object storage keys by the contents of the two key files in resourcePath
// (each 1 to 255 bytes, taken byte for byte). Errors: the read error, "invalid key length".
Status GetWorkerKey(Configuration& c, const std::string& resourcePath);

}  // namespace taskweave::worker::config
