// The environment of a runtime process, built from its runtime configuration: fixed facts of
// the function, the tenant's variables and user data (decrypted here), the library path, the
// trace credentials and a few worker facts. Every name begins with "func-"; in a list a later
// entry of the same name counts. Calls work on one configuration and fresh lists: no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/result/result.h"
#include "pkg/common/utils/utils.h"
#include "pkg/worker/config/config.h"

namespace taskweave::worker::functionenv {

struct Environment {
  std::vector<std::string> FuncEnvs;     // "name=value", in order
  std::vector<std::string> RuntimeEnvs;  // "name=value", in order
};

inline constexpr std::size_t kUserEnvBudget = 4096;

// Where the environment's outside inputs come from; the defaults are the process's.
struct EnvSources {
  common::utils::EnvLookup getenv = common::utils::GetEnv;
  // The process-wide worker configuration (its data-system port).
  std::function<Result<config::Configuration*>()> workerConfig;
  // The plain work key of a name ("lmhw-bpk" opens envKey).
  std::function<std::string(std::string_view)> workKey;
  // Opens a value of the building-block engine.
  std::function<Result<std::vector<std::uint8_t>>(std::string_view)> localDecrypt;
};
EnvSources DefaultEnvSources();

// The ordered lists handed to runtime processes; may change runtime.loglevel. Errors:
// "decrypt env error: %s", "unmashal env error: %s".
Result<Environment> FetchEnvFromConfig(config::Configuration& c,
                                       const EnvSources& sources = DefaultEnvSources());

// The tenant's variables as plain text, names as written (empty on failure).
Result<std::map<std::string, std::string>> GetEnvFromConfig(
    const config::Configuration& c, const EnvSources& sources = DefaultEnvSources());

}  // namespace taskweave::worker::functionenv
