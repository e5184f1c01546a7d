// The request and reply records of the alias, layer, trigger and instance routes. Request
// records begin with the identity Header (never in JSON); their JSON bodies are written in
// field order with every field, an absent list or map as null. A reply is the back end's whole
// body, kept as one raw JSON value and written back compacted. Plain values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/admin/model/model.h"

namespace taskweave::admin::model {

// A back end's successful reply body (one JSON value).
struct RawResponse {
  common::jsoncodec::RawMessage Body;
};
using CreateAliasResponse = RawResponse;
using GetAliasesResponse = RawResponse;
using GetAliasResponse = RawResponse;
using UpdateAliasResponse = RawResponse;
using DeleteAliasResponse = RawResponse;
using CreateLayerResponse = RawResponse;
using GetLayersResponse = RawResponse;
using GetLayerVersionResponse = RawResponse;
using GetLayerVersionListResponse = RawResponse;
using DeleteLayerResponse = RawResponse;
using DeleteLayerVersionResponse = RawResponse;
using UpdateLayerResponse = RawResponse;
using CreateTriggerResponse = RawResponse;
using GetTriggerListResponse = RawResponse;
using GetTriggerResponse = RawResponse;
using DeleteTriggerListResponse = RawResponse;
using DeleteTriggerResponse = RawResponse;
using FunctionInstanceGetResponse = RawResponse;
using QueryInstanceInfoResponse = RawResponse;
using FunctionInstanceKillResponse = RawResponse;
using FunctionInstanceKillSignalResponse = RawResponse;

struct Alias {
  std::string Name;
  std::string FunctionVersion;
  std::string Description;
  std::optional<std::map<std::string, Int>> RoutingConfig;
  std::string RevisionID;
};
TW_JSON_RECORD(Alias, Field("name", &Alias::Name),
               Field("functionVersion", &Alias::FunctionVersion),
               Field("description", &Alias::Description),
               Field("routingConfig", &Alias::RoutingConfig),
               Field("revisionId", &Alias::RevisionID))

struct CreateAliasRequest {
  Header Head;
  Alias Fields;
  std::string FunctionURN;
};
TW_JSON_RECORD(CreateAliasRequest, Embed(&CreateAliasRequest::Fields))

struct UpdateAliasRequest {
  Header Head;
  Alias Fields;
  std::string FunctionURN;
  std::string AliasName;
};
TW_JSON_RECORD(UpdateAliasRequest, Embed(&UpdateAliasRequest::Fields),
               Field("FunctionURN", &UpdateAliasRequest::FunctionURN),
               Field("AliasName", &UpdateAliasRequest::AliasName))

struct CreateLayerRequest {
  Header Head;
  std::string LayerName;
  std::string ZipFile;
  std::optional<std::vector<std::string>> CompatibleRuntimes;
  std::string Description;
  std::string LicenseInfo;
};
TW_JSON_RECORD(CreateLayerRequest, Field("zipFile", &CreateLayerRequest::ZipFile),
               Field("compatibleRuntimes", &CreateLayerRequest::CompatibleRuntimes),
               Field("description", &CreateLayerRequest::Description),
               Field("licenseInfo", &CreateLayerRequest::LicenseInfo))

struct UpdateLayerRequest {
  Header Head;
  std::string LayerName;
  std::string Description;
  std::string LicenseInfo;
  std::string LastUpdateTime;
  std::uint64_t Version = 0;
};
TW_JSON_RECORD(UpdateLayerRequest, Field("description", &UpdateLayerRequest::Description),
               Field("licenseInfo", &UpdateLayerRequest::LicenseInfo),
               Field("lastUpdateTime", &UpdateLayerRequest::LastUpdateTime),
               Field("version", &UpdateLayerRequest::Version))

// A trigger's type-specific settings: the caller's raw "spec" text; the app id and secret the
// admin merges in when the create body is built.
struct TriggerSpec {
  common::jsoncodec::RawMessage Raw;
  std::string AppID;
  std::string AppSecret;
};

// The trigger create request as decoded and sent (identity apart): the trigger spec as a raw value.
struct CreateTriggerBody {
  std::string FunctionID;
  std::string TriggerID;
  std::string TriggerType;
  std::string RevisionID;
  std::string CreateTime;
  common::jsoncodec::RawMessage Spec;
};
TW_JSON_RECORD(CreateTriggerBody, Field("funcId", &CreateTriggerBody::FunctionID),
               Field("triggerId", &CreateTriggerBody::TriggerID),
               Field("triggerType", &CreateTriggerBody::TriggerType),
               Field("revisionId", &CreateTriggerBody::RevisionID),
               Field("createTime", &CreateTriggerBody::CreateTime),
               Field("spec", &CreateTriggerBody::Spec))

// The trigger spec as the repository gets it: the raw object with "appId" and "appSecret" set,
// keys sorted, numbers through a double. None when the raw spec is absent, null or no object.
Result<std::string> EncodeTriggerSpec(const TriggerSpec& spec);

struct FunctionInstanceGetRequest {
  Header Head;
  std::string ServiceName;
  std::string FunctionName;
};
TW_JSON_RECORD(FunctionInstanceGetRequest,
               Field("ServiceName", &FunctionInstanceGetRequest::ServiceName),
               Field("FunctionName", &FunctionInstanceGetRequest::FunctionName))

struct QueryInstanceInfoRequest {
  Header Head;
  std::string InstanceID;
};

struct FunctionInstanceKillRequest {
  Header Head;
  std::string InstanceID;
};

struct FunctionInstanceKillSignalRequest {
  Header Head;
  std::int64_t Signal = 0;
  std::string InstanceID;
};
TW_JSON_RECORD(FunctionInstanceKillSignalRequest,
               Field("signal", &FunctionInstanceKillSignalRequest::Signal),
               Field("instanceID", &FunctionInstanceKillSignalRequest::InstanceID))

}  // namespace taskweave::admin::model
