// SchedulerService: the one seam between the function bus and the node's local scheduler. The
// scheduler manager implements it; the bus reaches it through the process-wide local scheduling
// server. Every method may be called from any thread and concurrently.
#pragma once

#include <string>

#include "pkg/common/result/result.h"
#include "pkg/functionbus/common/schedule_instance_req.h"
#include "pkg/scheduler/common/callbacks.h"

namespace scheduler {
class ForwardScheduleResponse;
class NotifyLocalSchedulerRequest;
class NotifyLocalSchedulerResponse;
class PullMetricsRequest;
class PullMetricsResponse;
class RegisterWorkerRequest;
class RegisterWorkerResponse;
class UnregisterWorkerRequest;
}  // namespace scheduler

namespace taskweave::scheduler::localscheduler::grpc {

class SchedulerService {
 public:
  virtual ~SchedulerService() = default;

  // Answers an error code (ErrorCode) and its message.
  virtual functionbus::common::CodeMessage KillInstance(const std::string& instanceID) = 0;
  virtual Result<::scheduler::NotifyLocalSchedulerResponse> NotifyLocalScheduler(
      const ::scheduler::NotifyLocalSchedulerRequest& req) = 0;
  virtual Result<::scheduler::PullMetricsResponse> PullMetrics(
      const ::scheduler::PullMetricsRequest& req) = 0;
  // The exception text of a runtime.
  virtual Result<std::string> QueryRuntimeException(const std::string& runtimeID) = 0;
  virtual Status RecoverInstance(const std::string& instanceID) = 0;
  // A later registration of the same kind replaces the earlier one.
  virtual void RegisterDeleteInstanceFunc(common::DeleteInstance fn) = 0;
  virtual void RegisterInitCallFunc(common::InitCall fn) = 0;
  virtual void RegisterNotifyRuntimeFunc(common::NotifyRuntime fn) = 0;
  virtual ::scheduler::RegisterWorkerResponse RegisterWorker(
      const ::scheduler::RegisterWorkerRequest& req) = 0;
  // srcInstanceID is empty when no runtime asked for the creation.
  virtual ::scheduler::ForwardScheduleResponse ScheduleInstance(
      const std::string& srcInstanceID, const functionbus::common::ScheduleInstanceReq& req) = 0;
  virtual void UnregisterWorker(const ::scheduler::UnregisterWorkerRequest& req) = 0;
  // Answers an error code (ErrorCode) and its message.
  virtual functionbus::common::CodeMessage WakeUpInstance(const std::string& instanceID,
                                                          const std::string& requestID) = 0;
};

}  // namespace taskweave::scheduler::localscheduler::grpc
