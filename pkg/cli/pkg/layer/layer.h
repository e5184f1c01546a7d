// The layer query of the management client library: a layer version as the admin service's
// layer route answers it, read through an admin client.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/adminhttputil/client.h"
#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/result/result.h"

namespace taskweave::cli::pkg::layer {

inline constexpr std::string_view kTwJsonPackage = "layer";

struct Layer {
  std::string Name;
  std::string LayerURN;
  common::jsoncodec::Int VersionNumber = 0;
  std::string LayerVersionURN;
  common::jsoncodec::Int LayerSize = 0;
  std::string LayerSha256;
  std::string Description;
  std::string CreateTime;
  std::string UpdateTime;
  std::string DownloadURL;
  std::vector<std::string> CompatibleRuntimes;
  std::string LicenseInfo;
};
TW_JSON_RECORD(Layer, Field("name", &Layer::Name), Field("layerUrn", &Layer::LayerURN),
               Field("versionNumber", &Layer::VersionNumber),
               Field("layerVersionUrn", &Layer::LayerVersionURN),
               Field("layerSize", &Layer::LayerSize), Field("layerSha256", &Layer::LayerSha256),
               Field("description", &Layer::Description), Field("createTime", &Layer::CreateTime),
               Field("updateTime", &Layer::UpdateTime), Field("downloadUrl", &Layer::DownloadURL),
               Field("compatibleRuntimes", &Layer::CompatibleRuntimes),
               Field("licenseInfo", &Layer::LicenseInfo))

struct Response {
  Layer Result;
};
TW_JSON_RECORD(Response, Field("result", &Response::Result))

Result<Response> parseLayerResponse(const common::adminhttputil::SuccessResponse& reply);

// The layer version: the name checked first (nothing is sent for a bad one), then GET
// <adminHost>/serverless/v1/layers/<name>/versions/<version>.
Result<Response> Query(common::adminhttputil::Client& client, std::string_view adminHost,
                       std::string_view layerName, std::int64_t versionNumber);

}  // namespace taskweave::cli::pkg::layer
