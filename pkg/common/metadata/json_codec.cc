// The compiled JSON codec of this package's records.
#include "pkg/common/jsoncodec/instantiate.h"
#include "pkg/common/metadata/function.h"
#include "pkg/common/metadata/function_key.h"

namespace taskweave::common::metadata {

// Keep this list in step with the TW_JSON_EXTERN lines of function.h and function_key.h: a record
// declared there has its matching definition here.
TW_JSON_DEFINE(FuncCode)
TW_JSON_DEFINE(S3MetaData)
TW_JSON_DEFINE(LocalMetaData)
TW_JSON_DEFINE(FuncMetaData)
TW_JSON_DEFINE(CodeMetaData)
TW_JSON_DEFINE(EnvMetaData)
TW_JSON_DEFINE(ResourceMetaData)
TW_JSON_DEFINE(StrategyConfig)
TW_JSON_DEFINE(InstanceMetaData)
TW_JSON_DEFINE(ExtendedMetaData)
TW_JSON_DEFINE(Function)
TW_JSON_DEFINE(FunctionKey)

Result<Function> ParseFunction(std::string_view text) {
  return jsoncodec::Unmarshal<Function>(text);
}

Status ParseFunctionInto(std::string_view text, Function& f) {
  // Decodes into the caller's object instead of a fresh one, so pass a default Function when no
  // earlier values should remain.
  return jsoncodec::UnmarshalInto(text, f);
}

std::string MarshalFunction(const Function& f) { return jsoncodec::Marshal(f); }

}  // namespace taskweave::common::metadata
