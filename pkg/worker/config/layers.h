// Decoding of a layer list: standard base64 of a JSON array of LayerBucket records.
#pragma once

#include <string_view>
#include <vector>

#include "pkg/common/result/result.h"
#include "pkg/common/types/functiontypes/functiontypes.h"

namespace taskweave::worker::config {

// Empty text: warning "layer info is empty", no layers, no error. A base64 error is returned
// as it is; a JSON error is logged as "failed to parse layer info: %s" and returned.
Result<std::vector<common::types::functiontypes::LayerBucket>> GetLayersConfig(
    std::string_view layerInfo);

}  // namespace taskweave::worker::config
