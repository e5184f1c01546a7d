/*
 * Turns a layer list from text into records in two steps, base64 first and then JSON, and stops at
 * the first step that fails.
 */
#include "pkg/worker/config/layers.h"

#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/jsoncodec/text.h"
#include "pkg/common/logger/log.h"

namespace taskweave::worker::config {

namespace functiontypes = common::types::functiontypes;

Result<std::vector<functiontypes::LayerBucket>> GetLayersConfig(std::string_view layerInfo) {
  auto& log = common::logger::GetLogger();
  if (layerInfo.empty()) {
    log.Warnf("layer info is empty");
    return std::vector<functiontypes::LayerBucket>{};
  }
  auto text = common::jsoncodec::Base64Decode(layerInfo);
  if (!text) return Fail(text.error());
  // Handed out only after a complete parse, so a caller does not get a list that broke off
  // halfway.
  std::vector<functiontypes::LayerBucket> layers;
  if (auto st = common::jsoncodec::UnmarshalInto(*text, layers); !st) {
    log.Warnf("failed to parse layer info: %s", st.error().Text());
    return Fail(st.error());
  }
  return layers;
}

}  // namespace taskweave::worker::config
