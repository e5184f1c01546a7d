// The route handlers of the function, service and invocation routes, by the names the route
// table gives them.
#pragma once

#include "pkg/admin/router/router.h"

namespace taskweave::admin::function {

router::Handlers Handlers();

}  // namespace taskweave::admin::function
