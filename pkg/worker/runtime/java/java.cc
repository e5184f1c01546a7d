/*
 * Registers the "java" kind by passing the registry and environment lookup to the shared RPC
 * registration.
 */
#include "pkg/worker/runtime/java/java.h"

#include "pkg/worker/runtime/rpc/rpc.h"

namespace taskweave::worker::runtime::java {

void RegisterRuntime(Registry& registry, const common::utils::EnvLookup& getenv) {
  rpc::RegisterRPCKind(registry, "java", getenv);
}

}  // namespace taskweave::worker::runtime::java
