// The compiled JSON codec of this package's records.
#include "pkg/common/jsoncodec/instantiate.h"
#include "pkg/common/types/types.h"

namespace taskweave::common::types {

// The records of function_blocks.h, load.h, metrics.h and registrations.h are declared there with
// TW_JSON_EXTERN and defined here, so a record added to one of those headers needs its line in
// this list too. ResourceMetaData is the one from load.h, with the key "mem"; functiontypes has
// its own record of that name, with the key "memory".
TW_JSON_DEFINE(Role)
TW_JSON_DEFINE(FuncMountUser)
TW_JSON_DEFINE(FuncMount)
TW_JSON_DEFINE(FuncMountConfig)
TW_JSON_DEFINE(Initializer)

TW_JSON_DEFINE(ResourceMetaData)
TW_JSON_DEFINE(FunctionSpec)
TW_JSON_DEFINE(FunctionDeploymentSpec)
TW_JSON_DEFINE(FunctionMessage)
TW_JSON_DEFINE(TerminateRequest)

TW_JSON_DEFINE(MetricsData)
TW_JSON_DEFINE(WorkerMetrics)

TW_JSON_DEFINE(InnerInstanceData)
TW_JSON_DEFINE(InnerWorkerData)

TW_JSON_DEFINE(ResourceStack)
TW_JSON_DEFINE(ResourceGroup)

TW_JSON_DEFINE(ScheduleConfig)

TW_JSON_DEFINE(HTTPResponse)
TW_JSON_DEFINE(InstanceCreationRequest)
TW_JSON_DEFINE(Instance)
TW_JSON_DEFINE(Worker)
TW_JSON_DEFINE(InstanceCreationSuccessResponse)
TW_JSON_DEFINE(InstanceDeletionRequest)
TW_JSON_DEFINE(InstanceDeletionResponse)
TW_JSON_DEFINE(InstanceInfo)
TW_JSON_DEFINE(InstanceResource)

Result<FunctionMessage> ParseFunctionMessage(std::string_view text) {
  return jsoncodec::Unmarshal<FunctionMessage>(text);
}

// Masks nothing: the environment key and tracing credentials appear in the text as stored, unlike
// in LogString().
std::string MarshalFunctionMessage(const FunctionMessage& message) {
  return jsoncodec::Marshal(message);
}

}  // namespace taskweave::common::types
