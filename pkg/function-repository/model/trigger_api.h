// The REST records of triggers: the creation and update bodies (their "spec" kept as raw JSON
// and decoded by the trigger type), and the reply of one trigger and of a page of them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/jsoncodec/time.h"
#include "pkg/common/result/result.h"
#include "pkg/function-repository/model/trigger.h"

namespace taskweave::function_repository::model {

struct TriggerCreateRequest {
  std::string FuncID;
  std::string TriggerType;
  common::jsoncodec::RawMessage Spec;
  Status CheckRules() const;
};
TW_JSON_RECORD(TriggerCreateRequest, Field("funcId", &TriggerCreateRequest::FuncID),
               Field("triggerType", &TriggerCreateRequest::TriggerType),
               Field("spec", &TriggerCreateRequest::Spec))
TW_JSON_EXTERN(TriggerCreateRequest)

struct TriggerUpdateRequest {
  std::string TriggerID;
  std::string RevisionID;
  std::string TriggerMode;
  std::string TriggerType;
  common::jsoncodec::RawMessage Spec;
  Status CheckRules() const;
};
TW_JSON_RECORD(TriggerUpdateRequest, Field("triggerId", &TriggerUpdateRequest::TriggerID),
               Field("revisionId", &TriggerUpdateRequest::RevisionID),
               Field("triggerMode", &TriggerUpdateRequest::TriggerMode),
               Field("triggerType", &TriggerUpdateRequest::TriggerType),
               Field("spec", &TriggerUpdateRequest::Spec))
TW_JSON_EXTERN(TriggerUpdateRequest)

// The typed spec of a request's raw "spec" by its trigger type: "HTTP" only (4104 "invalid
// triggertype: %s" otherwise); an undecodable spec is 4104 with the decoder's text; null is
// no spec.
Result<std::optional<HTTPTriggerSpec>> DecodeTriggerSpec(std::string_view triggerType,
                                                         const common::jsoncodec::RawMessage& raw);

struct TriggerInfo {
  std::string TriggerID;
  std::string FuncID;
  std::string TriggerType;
  std::string RevisionID;
  common::jsoncodec::Time CreateTime;
  common::jsoncodec::Time UpdateTime;
  std::optional<HTTPTriggerSpec> Spec;
};
TW_JSON_RECORD(TriggerInfo, Field("triggerId", &TriggerInfo::TriggerID),
               Field("funcId", &TriggerInfo::FuncID),
               Field("triggerType", &TriggerInfo::TriggerType),
               Field("revisionId", &TriggerInfo::RevisionID),
               Field("createTime", &TriggerInfo::CreateTime),
               Field("updateTime", &TriggerInfo::UpdateTime), Field("spec", &TriggerInfo::Spec))
TW_JSON_EXTERN(TriggerInfo)

struct TriggerListGetResponse {
  std::int64_t Total = 0;
  std::optional<std::vector<TriggerInfo>> Triggers;  // null when nothing matches
};
TW_JSON_RECORD(TriggerListGetResponse, Field("total", &TriggerListGetResponse::Total),
               Field("triggers", &TriggerListGetResponse::Triggers))
TW_JSON_EXTERN(TriggerListGetResponse)

}  // namespace taskweave::function_repository::model
