// The repository module's initialisation, in order: the run log "function-repository", the
// configuration, the etcd client, the metadata store and the package store. Each failure is
// reported (on standard output before the run log exists) and ends initialisation.
#pragma once

#include <string>

#include "pkg/common/result/result.h"

namespace taskweave::function_repository::initialize {

// True when every step succeeded.
bool Initialize(const std::string& configPath, const std::string& logConfigPath);

}  // namespace taskweave::function_repository::initialize
