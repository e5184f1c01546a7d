// The alias, layer, trigger and instance route handlers. Each forwards its request to one back
// end and passes the answer back compacted: aliases, layers and triggers to the repository
// (one pass-through handler made per route from a table), instance lists and deletions to the
// worker manager, instance status and signals to the frontend. Two carry the admin's own
// safety: a created HTTP trigger's secret, and the owner check before an instance is
// signalled. Stateless; any thread.
#pragma once

#include "pkg/admin/router/router.h"
#include "pkg/admin/router/services.h"

namespace taskweave::admin::router {

// Each adds its group's handlers to the map, under the handler names of the route table; they
// use services, which outlives them.
void RegisterAlias(Handlers& handlers, const Services& services);
void RegisterLayer(Handlers& handlers, const Services& services);
void RegisterTrigger(Handlers& handlers, const Services& services);
void RegisterFunctionInstance(Handlers& handlers, const Services& services);
// All four groups.
Handlers RelayHandlers(const Services& services);

// The length of a generated trigger secret.
inline constexpr std::size_t kTriggerSecretLength = 32;

}  // namespace taskweave::admin::router
