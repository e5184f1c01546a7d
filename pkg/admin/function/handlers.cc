/*
 * Builds a lookup from handler name to callable for the function, service and invocation routes,
 * with WithServices tying each plain handler function to the one services object passed in.
 */
#include "pkg/admin/function/handlers.h"

#include "pkg/admin/function/function.h"
#include "pkg/admin/function/invoke.h"

namespace taskweave::admin::function {

router::Handlers Handlers(const router::Services& services) {
  router::Handlers h;
  // Assignment through operator[] lets a repeated name silently replace the earlier handler, so
  // the keys must stay distinct.
  h["invokeFunction"] = router::WithServices(services, invokeFunction);
  h["createFunction"] = router::WithServices(services, createFunction);
  h["updateFunction"] = router::WithServices(services, updateFunction);
  h["getFunction"] = router::WithServices(services, getFunction);
  h["deleteFunction"] = router::WithServices(services, deleteFunction);
  h["publishFunction"] = router::WithServices(services, publishFunction);
  h["getFunctionList"] = router::WithServices(services, getFunctionList);
  h["getFunctionVersion"] = router::WithServices(services, getFunctionVersion);
  h["getService"] = router::WithServices(services, getService);
  return h;
}

}  // namespace taskweave::admin::function
