// The REST and published form of a trigger's spec: the part every trigger type shares
// ("funcId", "triggerId", "triggerType") and the HTTP trigger's settings beside it, flat in one
// JSON object. The app secret stays enciphered as it is stored.
#pragma once

#include <string>

#include "pkg/common/jsoncodec/record.h"

namespace taskweave::function_repository::model {

struct TriggerSpec {
  std::string FuncID;
  std::string TriggerID;
  std::string TriggerType;
  friend bool operator==(const TriggerSpec&, const TriggerSpec&) = default;
};
TW_JSON_RECORD(TriggerSpec, Field("funcId", &TriggerSpec::FuncID),
               Field("triggerId", &TriggerSpec::TriggerID),
               Field("triggerType", &TriggerSpec::TriggerType))

struct HTTPTriggerSpec {
  model::TriggerSpec TriggerSpec;
  std::string HTTPMethod;
  std::string ResourceID;
  bool AuthFlag = false;
  std::string AuthAlgorithm;
  std::string TriggerURL;
  std::string AppID;
  std::string AppSecret;
  friend bool operator==(const HTTPTriggerSpec&, const HTTPTriggerSpec&) = default;
};
TW_JSON_RECORD(HTTPTriggerSpec, Embed(&HTTPTriggerSpec::TriggerSpec),
               Field("httpMethod", &HTTPTriggerSpec::HTTPMethod),
               Field("resourceId", &HTTPTriggerSpec::ResourceID),
               Field("authFlag", &HTTPTriggerSpec::AuthFlag),
               Field("authAlgorithm", &HTTPTriggerSpec::AuthAlgorithm),
               Field("triggerUrl", &HTTPTriggerSpec::TriggerURL),
               Field("appId", &HTTPTriggerSpec::AppID),
               Field("appSecret", &HTTPTriggerSpec::AppSecret))

}  // namespace taskweave::function_repository::model
