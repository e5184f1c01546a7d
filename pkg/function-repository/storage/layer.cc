/*
 * Defines the JSON codecs and table functions of the layer tables and builds their keys. The
 * prefix builders go through the full key builders and leave the trailing parts empty or zero, so
 * a record's key and the prefix that covers it cannot drift apart.
 */
#include "pkg/function-repository/storage/layer.h"

#include "pkg/common/jsoncodec/instantiate.h"

namespace taskweave::function_repository::storage {

TW_JSON_DEFINE(LayerValue)
TW_JSON_DEFINE(LayerFunctionIndexValue)
TW_REPO_KIND_DEFINE(Layer)
TW_REPO_KIND_DEFINE(LayerFunctionIndex)

LayerKey LayerKeyOf(const TenantInfo& t, std::string_view layerName, std::int64_t version) {
  return LayerKey{t, std::string(layerName), version};
}

LayerKey LayerVersionsOf(const TenantInfo& t, std::string_view layerName) {
  // Zero leaves the version part open: for "base" the result covers versions 1, 2 and 10.
  return LayerKeyOf(t, layerName, 0);
}

// With the name open as well, only the tenant limits the range.
LayerKey LayersOfTenant(const TenantInfo& t) { return LayerKeyOf(t, {}, 0); }

LayerCountIndexKey LayerCountIndexKeyOf(const TenantInfo& t, std::string_view layerName) {
  return LayerCountIndexKey{t, std::string(layerName)};
}

LayerCountIndexKey LayerMarkersOfTenant(const TenantInfo& t) { return LayerCountIndexKeyOf(t, {}); }

LayerFunctionIndexKey LayerFunctionIndexKeyOf(const TenantInfo& t, std::string_view layerName,
                                              std::int64_t layerVersion,
                                              std::string_view functionName,
                                              std::string_view functionVersion) {
  return LayerFunctionIndexKey{t, std::string(layerName), layerVersion, std::string(functionName),
                               std::string(functionVersion)};
}

LayerFunctionIndexKey LayerBindingsOf(const TenantInfo& t, std::string_view layerName,
                                      std::int64_t layerVersion) {
  // The empty function parts end the prefix after the layer version, or after the name when that
  // is 0.
  return LayerFunctionIndexKeyOf(t, layerName, layerVersion, {}, {});
}

}  // namespace taskweave::function_repository::storage
