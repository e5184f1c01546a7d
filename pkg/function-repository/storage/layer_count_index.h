// The LayerCountIndex table (slot 8): one marker per layer of a tenant, written with the
// layer's first version and removed with its last. The value has no fields and is stored as
// "{}"; reading accepts null or any object, and Get serves as a test of existence.
#pragma once

#include "pkg/common/jsoncodec/record.h"
#include "pkg/function-repository/storage/table.h"

namespace taskweave::function_repository::storage {

struct LayerCountIndexValue {
  friend bool operator==(const LayerCountIndexValue&, const LayerCountIndexValue&) = default;
};
TW_JSON_RECORD(LayerCountIndexValue)
TW_JSON_EXTERN(LayerCountIndexValue)

TW_REPO_KIND(LayerCountIndex, kLayerCountIndexSlot)

}  // namespace taskweave::function_repository::storage
