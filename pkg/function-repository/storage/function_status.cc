/*
 * Defines, in one place, the status record's JSON codec and its table functions.
 */
#include "pkg/function-repository/storage/function_status.h"

#include "pkg/common/jsoncodec/instantiate.h"

namespace taskweave::function_repository::storage {

TW_JSON_DEFINE(FunctionStatusValue)
TW_REPO_KIND_DEFINE(FunctionStatus)

}  // namespace taskweave::function_repository::storage
