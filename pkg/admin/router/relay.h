// The alias, layer, trigger and instance route handlers. Each forwards its request to one back
// end and passes the answer back compacted: aliases, layers and triggers to the repository
// (one pass-through handler made per route from a table), instance lists and deletions to the
// worker manager, instance status and signals to the frontend. Two carry the admin's own
// safety: a created HTTP trigger's secret, and the owner check before an instance is
// signalled. Stateless; any thread.
#pragma once

#include "pkg/admin/router/router.h"

namespace taskweave::admin::router {

// Each adds its group's handlers to the map, under the handler names of the route table.
void RegisterAlias(Handlers& handlers);
void RegisterLayer(Handlers& handlers);
void RegisterTrigger(Handlers& handlers);
void RegisterFunctionInstance(Handlers& handlers);
// All four groups.
Handlers RelayHandlers();

// The length of a generated trigger secret.
inline constexpr std::size_t kTriggerSecretLength = 32;

}  // namespace taskweave::admin::router
