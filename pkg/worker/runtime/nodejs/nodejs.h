// The "nodejs" runtime kind.
#pragma once

#include "pkg/common/utils/utils.h"
#include "pkg/worker/runtime/runtime.h"

namespace taskweave::worker::runtime::nodejs {

// Registers "nodejs": its own RPC creator, or the shared multi-runtime one in multi-runtime mode.
void RegisterRuntime(Registry& registry = ProcessRegistry(),
                     const common::utils::EnvLookup& getenv = common::utils::GetEnv);

}  // namespace taskweave::worker::runtime::nodejs
