/*
 * Registers the "nodejs" kind through the same RPC registration, which receives the caller's
 * registry and environment lookup.
 */
#include "pkg/worker/runtime/nodejs/nodejs.h"

#include "pkg/worker/runtime/rpc/rpc.h"

namespace taskweave::worker::runtime::nodejs {

void RegisterRuntime(Registry& registry, const common::utils::EnvLookup& getenv) {
  rpc::RegisterRPCKind(registry, "nodejs", getenv);
}

}  // namespace taskweave::worker::runtime::nodejs
