// The REST forms of layers: the creation and update bodies, the listing's query, and the reply
// records of one layer version and of a page of them. Each request record carries its declared
// rules (CheckRules) and, where it has one, its own check.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/jsoncodec/time.h"
#include "pkg/common/result/result.h"

namespace taskweave::function_repository::model {

// Unsigned like vector::size(), so the comparison in Validate mixes no signed numbers. The error
// message prints both bounds, so it follows a change here.
inline constexpr std::size_t kMinCompatibleRuntimes = 1;
inline constexpr std::size_t kMaxCompatibleRuntimes = 5;
// Shared by the update body and the listing query, so both accept the same versions, 1 to 1000000.
inline constexpr std::int64_t kMaxLayerVersion = 1000000;

// Body of a layer creation. CheckRules demands the zip text and limits the other texts; the number
// of runtimes is checked only by Validate, so both have to be called.
struct CreateLayerRequest {
  std::string ZipFile;
  std::vector<std::string> CompatibleRuntimes;
  std::string Description;
  std::string LicenseInfo;
  Status CheckRules() const;
  // "compatibleRuntimes size must be between 1 and 5".
  Status Validate() const;
};
TW_JSON_RECORD(CreateLayerRequest, Field("zipFile", &CreateLayerRequest::ZipFile),
               Field("compatibleRuntimes", &CreateLayerRequest::CompatibleRuntimes),
               Field("description", &CreateLayerRequest::Description),
               Field("licenseInfo", &CreateLayerRequest::LicenseInfo))
TW_JSON_EXTERN(CreateLayerRequest)

struct UpdateLayerRequest {
  std::string Description;
  std::string LicenseInfo;
  // Required by CheckRules, which treats the clock's epoch as missing; a time in the body must
  // therefore differ from it.
  common::jsoncodec::Time LastUpdateTime;
  // 0 means no version was given and passes CheckRules; code that uses it has to handle that case.
  std::int64_t Version = 0;
  Status CheckRules() const;
};
TW_JSON_RECORD(UpdateLayerRequest, Field("description", &UpdateLayerRequest::Description),
               Field("licenseInfo", &UpdateLayerRequest::LicenseInfo),
               Field("lastUpdateTime", &UpdateLayerRequest::LastUpdateTime),
               Field("version", &UpdateLayerRequest::Version))
TW_JSON_EXTERN(UpdateLayerRequest)

struct GetLayerListRequest {
  // This record has no JSON description: BindQuery fills it from query texts, through a lookup
  // that returns no value for an absent parameter.
  std::string LayerName;
  std::int64_t LayerVersion = 0;
  std::string CompatibleRuntime;
  std::int64_t OwnerFlag = 0;
  // Stays 0 when the query has no page, and CheckRules accepts that, so the listing must choose
  // its own page for 0. The same holds for PageSize, whose given values run from 1 to 100.
  std::int64_t PageIndex = 0;
  std::int64_t PageSize = 0;
  // The query parameters by their names ("layerName", "layerVersion", ...).
  Status BindQuery(const std::function<std::optional<std::string>(std::string_view)>& q);
  // Call it after BindQuery; on a fresh record the number ranges are skipped because the values
  // are all 0.
  Status CheckRules() const;
};

struct Layer {
  std::string Name;
  std::int64_t VersionNumber = 0;
  std::string LayerURN;
  std::string LayerVersionURN;
  std::int64_t LayerSize = 0;
  std::string LayerSha256;
  common::jsoncodec::Time CreateTime;
  common::jsoncodec::Time UpdateTime;
  // Optional, so an absent list and an empty one stay apart, also in the comparison below.
  std::optional<std::vector<std::string>> CompatibleRuntimes;
  std::string Description;
  std::string LicenseInfo;
  std::string DownloadURL;
  // Includes both times and the download URL, so two readings of one layer version are unequal if
  // either differs.
  friend bool operator==(const Layer&, const Layer&) = default;
};
TW_JSON_RECORD(Layer, Field("name", &Layer::Name), Field("versionNumber", &Layer::VersionNumber),
               Field("layerUrn", &Layer::LayerURN),
               Field("layerVersionUrn", &Layer::LayerVersionURN),
               Field("layerSize", &Layer::LayerSize), Field("layerSha256", &Layer::LayerSha256),
               Field("createTime", &Layer::CreateTime), Field("updateTime", &Layer::UpdateTime),
               Field("compatibleRuntimes", &Layer::CompatibleRuntimes),
               Field("description", &Layer::Description), Field("licenseInfo", &Layer::LicenseInfo),
               Field("downloadUrl", &Layer::DownloadURL))
TW_JSON_EXTERN(Layer)

struct LayerList {
  // Kept apart from the list: a page may hold fewer entries than the total, so do not take one
  // from the other.
  std::int64_t Total = 0;
  std::vector<model::Layer> LayerVersions;
  friend bool operator==(const LayerList&, const LayerList&) = default;
};
TW_JSON_RECORD(LayerList, Field("total", &LayerList::Total),
               Field("layerVersions", &LayerList::LayerVersions))
TW_JSON_EXTERN(LayerList)

}  // namespace taskweave::function_repository::model
