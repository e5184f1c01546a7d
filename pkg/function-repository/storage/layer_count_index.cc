/*
 * Defines the JSON codec and table functions for the markers declared in the header.
 */
#include "pkg/function-repository/storage/layer_count_index.h"

#include "pkg/common/jsoncodec/instantiate.h"

namespace taskweave::function_repository::storage {

TW_JSON_DEFINE(LayerCountIndexValue)
TW_REPO_KIND_DEFINE(LayerCountIndex)

}  // namespace taskweave::function_repository::storage
