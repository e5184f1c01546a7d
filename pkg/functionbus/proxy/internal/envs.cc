/*
 * Checks a context's host IP, pod IP and node name in that order and returns the first failure, so
 * a later fault shows only once the earlier one is gone.
 */
#include "pkg/functionbus/proxy/internal/envs.h"

#include "pkg/functionbus/config/config.h"

namespace taskweave::functionbus::proxy::internal {

taskweave::Status GetEnvs(const common::BusContext& ctx) {
  const auto& env = ctx.Env();
  if (!config::IsIPAddress(env.HostIP)) return Fail("failed to get node ip from environment");
  if (!config::IsIPAddress(env.PodIP)) return Fail("failed to get pod ip from environment");
  if (env.NodeName.empty()) return Fail("failed to get node name from environment");
  return Ok();
}

}  // namespace taskweave::functionbus::proxy::internal
