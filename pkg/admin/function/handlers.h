// The route handlers of the function, service and invocation routes, by the names the route
// table gives them.
#pragma once

#include "pkg/admin/router/router.h"
#include "pkg/admin/router/services.h"

namespace taskweave::admin::function {

// The handlers use services, which outlives them.
router::Handlers Handlers(const router::Services& services);

}  // namespace taskweave::admin::function
