/*
 * Holds the codecs of the function-side records and converts layer lists to and from base64 text.
 * Encoding marshals to JSON first and then applies base64; decoding undoes the two steps in
 * reverse order and stops at the first one that fails.
 */
#include "pkg/common/types/functiontypes/functiontypes.h"

#include "pkg/common/jsoncodec/instantiate.h"

namespace taskweave::common::types::functiontypes {

TW_JSON_DEFINE(LayerBucket)
TW_JSON_DEFINE(ResourceMetaData)
TW_JSON_DEFINE(ExtendedMetaData)
TW_JSON_DEFINE(FunctionMetaInfo)

std::string EncodeLayerList(const std::optional<std::vector<LayerBucket>>& layers) {
  return jsoncodec::Base64Encode(jsoncodec::Marshal(layers));
}

Result<std::vector<LayerBucket>> DecodeLayerList(std::string_view text) {
  // Empty text holds no JSON document, so it is answered here and never reaches the parser.
  if (text.empty()) return std::vector<LayerBucket>{};
  auto json = jsoncodec::Base64Decode(text);
  if (!json) return Fail(json.error());
  std::vector<LayerBucket> layers;
  if (auto st = jsoncodec::UnmarshalInto(*json, layers); !st) return Fail(st.error());
  return layers;
}

Result<FunctionMetaInfo> ParseFunctionMetaInfo(std::string_view text) {
  return jsoncodec::Unmarshal<FunctionMetaInfo>(text);
}

}  // namespace taskweave::common::types::functiontypes
