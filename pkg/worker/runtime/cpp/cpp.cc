/*
 * Registers the "cpp" kind with the shared RPC registration, passing on the caller's environment
 * lookup.
 */
#include "pkg/worker/runtime/cpp/cpp.h"

#include "pkg/worker/runtime/rpc/rpc.h"

namespace taskweave::worker::runtime::cpp {

void RegisterRuntime(Registry& registry, const common::utils::EnvLookup& getenv) {
  rpc::RegisterRPCKind(registry, "cpp", getenv);
}

}  // namespace taskweave::worker::runtime::cpp
