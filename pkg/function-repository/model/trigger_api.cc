/*
 * Validates trigger request bodies and turns their raw spec text into a typed HTTP spec.
 * CheckRules looks at lengths and presence and leaves the spec alone; DecodeTriggerSpec judges
 * that by the trigger type, so an unsupported type is refused before its spec is parsed.
 */
#include "pkg/function-repository/model/trigger_api.h"

#include "pkg/common/jsoncodec/instantiate.h"
#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/metadata/rules.h"
#include "pkg/function-repository/errmsg/errmsg.h"

namespace taskweave::function_repository::model {

TW_JSON_DEFINE(TriggerCreateRequest)
TW_JSON_DEFINE(TriggerUpdateRequest)
TW_JSON_DEFINE(TriggerInfo)
TW_JSON_DEFINE(TriggerListGetResponse)

Status TriggerCreateRequest::CheckRules() const {
  common::metadata::RuleChecker r;
  r.MaxStringLength("funcId", FuncID, 255);
  r.Required("triggerType", !TriggerType.empty());
  return r.Check();
}

Status TriggerUpdateRequest::CheckRules() const {
  common::metadata::RuleChecker r;
  r.MaxStringLength("triggerId", TriggerID, 64);
  return r.Check();
}

Result<std::optional<HTTPTriggerSpec>> DecodeTriggerSpec(std::string_view type,
                                                         const common::jsoncodec::RawMessage& raw) {
  if (type != "HTTP") {
    return Fail(errmsg::NewParamError("invalid triggertype: %s", type).AsError());
  }
  // Empty text is an error, while the literal null below succeeds with an empty optional, so a
  // caller must test both the Result and the optional.
  if (raw.text.empty()) {
    return Fail(errmsg::NewParamError("%s", "unexpected end of JSON input").AsError());
  }
  if (raw.text == "null") return std::optional<HTTPTriggerSpec>();
  HTTPTriggerSpec spec;
  if (auto st = common::jsoncodec::UnmarshalInto(raw.text, spec); !st) {
    return Fail(errmsg::NewParamError("%s", st.error().Text()).AsError());
  }
  return std::optional<HTTPTriggerSpec>(std::move(spec));
}

}  // namespace taskweave::function_repository::model
