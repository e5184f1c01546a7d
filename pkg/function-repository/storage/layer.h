// The layer tables: Layer (slot 9) holds one record per layer version; LayerFunctionIndex
// (slot 6) one empty record per binding of a layer version to a function version; the
// LayerCountIndex markers (slot 8) are in layer_count_index.h. LayerVersion is an integer key
// part, so a layer's versions sort numerically and LayerLastInRange finds the newest.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/jsoncodec/time.h"
#include "pkg/function-repository/storage/function_version.h"
#include "pkg/function-repository/storage/layer_count_index.h"
#include "pkg/function-repository/storage/table.h"

namespace taskweave::function_repository::storage {

// One layer version; its package is always in object storage. Its times are points in time
// (RFC 3339), unlike the time stamps of the function records.
struct LayerValue {
  storage::Package Package;
  std::optional<std::vector<std::string>> CompatibleRuntimes;  // null reads as absent
  std::string Description;
  std::string LicenseInfo;
  common::jsoncodec::Time CreateTime;
  common::jsoncodec::Time UpdateTime;  // also the version's revision
  friend bool operator==(const LayerValue&, const LayerValue&) = default;
};
TW_JSON_RECORD(LayerValue, Field("Package", &LayerValue::Package),
               Field("CompatibleRuntimes", &LayerValue::CompatibleRuntimes),
               Field("Description", &LayerValue::Description),
               Field("LicenseInfo", &LayerValue::LicenseInfo),
               Field("CreateTime", &LayerValue::CreateTime),
               Field("UpdateTime", &LayerValue::UpdateTime))
TW_JSON_EXTERN(LayerValue)

struct LayerFunctionIndexValue {
  friend bool operator==(const LayerFunctionIndexValue&, const LayerFunctionIndexValue&) = default;
};
TW_JSON_RECORD(LayerFunctionIndexValue)
TW_JSON_EXTERN(LayerFunctionIndexValue)

TW_REPO_KIND(Layer, kLayerSlot)
TW_REPO_KIND(LayerFunctionIndex, kLayerFunctionIndexSlot)

LayerKey LayerKeyOf(const TenantInfo& t, std::string_view layerName, std::int64_t version);
// The prefix of every version of one layer.
LayerKey LayerVersionsOf(const TenantInfo& t, std::string_view layerName);
// The prefix of every layer version of a tenant.
LayerKey LayersOfTenant(const TenantInfo& t);
LayerCountIndexKey LayerCountIndexKeyOf(const TenantInfo& t, std::string_view layerName);
// The prefix of every layer marker of a tenant.
LayerCountIndexKey LayerMarkersOfTenant(const TenantInfo& t);
LayerFunctionIndexKey LayerFunctionIndexKeyOf(const TenantInfo& t, std::string_view layerName,
                                              std::int64_t layerVersion,
                                              std::string_view functionName,
                                              std::string_view functionVersion);
// The prefix of every binding of one layer (version 0) or of one layer version.
LayerFunctionIndexKey LayerBindingsOf(const TenantInfo& t, std::string_view layerName,
                                      std::int64_t layerVersion = 0);

}  // namespace taskweave::function_repository::storage
