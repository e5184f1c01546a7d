// Function-side records: one layer of a deploy request's layer list, and the frontend's view of
// a function metadata document (just its resource and extended parts).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/result/result.h"

namespace taskweave::common::types::functiontypes {

inline constexpr std::string_view kTwJsonPackage = "functiontypes";

// Writers put the keys in the order appId, bucketId, objectId, bucketUrl, sha256.
struct LayerBucket {
  std::string AppID;
  std::string BucketID;
  std::string ObjectID;
  std::string BucketURL;
  std::string Sha256;

  friend bool operator==(const LayerBucket&, const LayerBucket&) = default;
};
TW_JSON_RECORD(LayerBucket, Field("appId", &LayerBucket::AppID),
               Field("bucketId", &LayerBucket::BucketID), Field("objectId", &LayerBucket::ObjectID),
               Field("bucketUrl", &LayerBucket::BucketURL), Field("sha256", &LayerBucket::Sha256))
TW_JSON_EXTERN(LayerBucket)

struct ResourceMetaData {
  jsoncodec::Int CPU = 0;
  jsoncodec::Int Memory = 0;
  std::string CustomResources;

  friend bool operator==(const ResourceMetaData&, const ResourceMetaData&) = default;
};
TW_JSON_RECORD(ResourceMetaData, Field("cpu", &ResourceMetaData::CPU),
               Field("memory", &ResourceMetaData::Memory),
               Field("customResources", &ResourceMetaData::CustomResources))
TW_JSON_EXTERN(ResourceMetaData)

struct ExtendedMetaData {
  std::string UserType;

  friend bool operator==(const ExtendedMetaData&, const ExtendedMetaData&) = default;
};
TW_JSON_RECORD(ExtendedMetaData, Field("user_type", &ExtendedMetaData::UserType))
TW_JSON_EXTERN(ExtendedMetaData)

// The "layers" text of a deploy request: standard base64 of the JSON list. The bus writes a
// present list (an empty one is "[]"), the worker manager may write an absent one ("null").
std::string EncodeLayerList(const std::optional<std::vector<LayerBucket>>& layers);
// Its inverse: "[]", "null" and an empty text all give no layers; a base64 or JSON error is
// returned as it is.
Result<std::vector<LayerBucket>> DecodeLayerList(std::string_view text);

// The frontend decodes each published metadata document into this record.
struct FunctionMetaInfo {
  functiontypes::ResourceMetaData ResourceMetaData;
  functiontypes::ExtendedMetaData ExtendedMetaData;

  friend bool operator==(const FunctionMetaInfo&, const FunctionMetaInfo&) = default;
};
TW_JSON_RECORD(FunctionMetaInfo, Field("resourceMetaData", &FunctionMetaInfo::ResourceMetaData),
               Field("extendedMetaData", &FunctionMetaInfo::ExtendedMetaData))
TW_JSON_EXTERN(FunctionMetaInfo)

// Decodes a published metadata document into the frontend's view of it.
Result<FunctionMetaInfo> ParseFunctionMetaInfo(std::string_view text);

}  // namespace taskweave::common::types::functiontypes
