#include "pkg/admin/function/handlers.h"

#include "pkg/admin/function/function.h"
#include "pkg/admin/function/invoke.h"

namespace taskweave::admin::function {

router::Handlers Handlers() {
  router::Handlers h;
  h["invokeFunction"] = invokeFunction;
  h["createFunction"] = createFunction;
  h["updateFunction"] = updateFunction;
  h["getFunction"] = getFunction;
  h["deleteFunction"] = deleteFunction;
  h["publishFunction"] = publishFunction;
  h["getFunctionList"] = getFunctionList;
  h["getFunctionVersion"] = getFunctionVersion;
  h["getService"] = getService;
  return h;
}

}  // namespace taskweave::admin::function
