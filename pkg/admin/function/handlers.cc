#include "pkg/admin/function/handlers.h"

#include "pkg/admin/function/invoke.h"

namespace taskweave::admin::function {

router::Handlers Handlers() {
  router::Handlers h;
  h["invokeFunction"] = invokeFunction;
  return h;
}

}  // namespace taskweave::admin::function
