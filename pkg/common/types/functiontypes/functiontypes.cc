#include "pkg/common/jsoncodec/jsoncodec.h"
#include "pkg/common/types/functiontypes/functiontypes.h"

namespace taskweave::common::types::functiontypes {

std::string EncodeLayerList(const std::optional<std::vector<LayerBucket>>& layers) {
  return jsoncodec::Base64Encode(jsoncodec::Marshal(layers));
}

Result<std::vector<LayerBucket>> DecodeLayerList(std::string_view text) {
  if (text.empty()) return std::vector<LayerBucket>{};
  auto json = jsoncodec::Base64Decode(text);
  if (!json) return Fail(json.error());
  std::vector<LayerBucket> layers;
  if (auto st = jsoncodec::UnmarshalInto(*json, layers); !st) return Fail(st.error());
  return layers;
}

}  // namespace taskweave::common::types::functiontypes
