/*
 * Registers the kind "python" with the shared RPC creators, adding no behaviour of its own.
 */
#include "pkg/worker/runtime/python/python.h"

#include "pkg/worker/runtime/rpc/rpc.h"

namespace taskweave::worker::runtime::python {

void RegisterRuntime(Registry& registry, const common::utils::EnvLookup& getenv) {
  rpc::RegisterRPCKind(registry, "python", getenv);
}

}  // namespace taskweave::worker::runtime::python
