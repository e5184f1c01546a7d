// Layer references of repository requests: a plain layer name, or a layer version URN of the
// request's business and tenant.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/common/result/result.h"
#include "pkg/function-repository/server/context.h"

namespace taskweave::function_repository::service {

inline constexpr int kInvalidLayerURN = 121036;

struct LayerRef {
  std::string LayerName;
  std::int64_t LayerVersion = 0;  // 0 for a plain name
  friend bool operator==(const LayerRef&, const LayerRef&) = default;
};

// A reference of 7 ":" parts is a layer version URN: its version must be an integer and its
// business and tenant id those of the request (the product id after "@" is not compared);
// otherwise 121036 "urn <reference> is invalid". Anything else is a plain name, version 0.
Result<LayerRef> ParseLayerInfo(const server::Context& ctx, std::string_view reference);

}  // namespace taskweave::function_repository::service
