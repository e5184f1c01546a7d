// The callbacks through which the local scheduler calls back into the function bus. The bus
// registers one of each with the SchedulerService; the scheduler may call them from any thread
// and concurrently, so implementations must be thread-safe.
#pragma once

#include <functional>
#include <string>

#include "pkg/common/result/result.h"
#include "pkg/functionbus/common/schedule_instance_req.h"

namespace taskweave::functionbus::common {
struct Response;
}  // namespace taskweave::functionbus::common
namespace taskweave::functionbus::proxy::instancemanager::routemanager {
struct RouteInfo;
}  // namespace taskweave::functionbus::proxy::instancemanager::routemanager

namespace taskweave::scheduler::common {

// The first call into a new or woken runtime: instance id, the instance's route, the request
// that created it. Answers an error code and message.
using InitCall = std::function<functionbus::common::CodeMessage(
    const std::string& instanceID,
    const functionbus::proxy::instancemanager::routemanager::RouteInfo& route,
    const functionbus::common::ScheduleInstanceReq& req)>;

// Delivers a creation outcome to the runtime that asked for it: source instance id, function
// key, request id, the outcome.
using NotifyRuntime = std::function<taskweave::Status(
    const std::string& srcInstanceID, const std::string& funcKey, const std::string& requestID,
    const functionbus::common::Response& rsp)>;

// Removes an instance from the bus's function-to-instances map.
using DeleteInstance = std::function<void(const std::string& instanceID)>;

}  // namespace taskweave::scheduler::common
