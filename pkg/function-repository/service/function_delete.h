// Deleting a whole function or one version of it in one store transaction: the version and
// status records, aliases and their routing index, triggers, the publications under "/zd" and
// the trace chain. Package objects that lose their last reference are marked in the same
// transaction and deleted after the commit; a mark goes only once its object is gone, so a
// failed deletion is finished by the daily clean-up.
#pragma once

#include "pkg/common/result/result.h"
#include "pkg/function-repository/server/context.h"
#include "pkg/function-repository/service/reference.h"

namespace taskweave::function_repository::service {

// An empty version or "$latest" deletes the whole function; a reference naming an alias is
// refused (121047 "invalid qualifier: %s").
Status DeleteResponse(server::Context& ctx, const FunctionRef& ref);

}  // namespace taskweave::function_repository::service
