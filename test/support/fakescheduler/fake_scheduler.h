// FakeScheduler: a SchedulerService for bus tests. Answers come from scripts a test sets (by
// default: success, empty responses), every call is recorded by method name and argument, and
// the callbacks the bus registers can be run on demand. All calls are safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/scheduler/localscheduler/grpc/scheduler_service.h"

namespace taskweave::test::support::fakescheduler {

struct RecordedCall {
  std::string method;
  std::string arg;  // instance ID, runtime ID or request text, by method
};

class FakeScheduler final : public scheduler::localscheduler::grpc::SchedulerService {
 public:
  using CodeMessage = functionbus::common::CodeMessage;

  // Scripts (null: the default answer).
  void SetKill(std::function<CodeMessage(const std::string& instanceID)> fn);
  void SetWakeUp(std::function<CodeMessage(const std::string& instanceID)> fn);
  void SetSchedule(std::function<::scheduler::ForwardScheduleResponse(
                       const std::string& src, const functionbus::common::ScheduleInstanceReq&)>
                       fn);
  void SetRegisterWorker(
      std::function<::scheduler::RegisterWorkerResponse(const ::scheduler::RegisterWorkerRequest&)>
          fn);
  void SetRuntimeException(std::function<Result<std::string>(const std::string& runtimeID)> fn);
  void SetRecover(std::function<Status(const std::string& instanceID)> fn);

  std::vector<RecordedCall> Calls() const;
  std::vector<RecordedCall> Calls(const std::string& method) const;
  // Waits until `method` was called at least n times.
  bool WaitCalls(const std::string& method, std::size_t n,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // The registered callbacks (empty until the bus registered them).
  scheduler::common::InitCall InitCallFunc() const;
  scheduler::common::NotifyRuntime NotifyRuntimeFunc() const;
  scheduler::common::DeleteInstance DeleteInstanceFunc() const;

  CodeMessage KillInstance(const std::string& instanceID) override;
  Result<::scheduler::NotifyLocalSchedulerResponse> NotifyLocalScheduler(
      const ::scheduler::NotifyLocalSchedulerRequest& req) override;
  Result<::scheduler::PullMetricsResponse> PullMetrics(
      const ::scheduler::PullMetricsRequest& req) override;
  Result<std::string> QueryRuntimeException(const std::string& runtimeID) override;
  Status RecoverInstance(const std::string& instanceID) override;
  void RegisterDeleteInstanceFunc(scheduler::common::DeleteInstance fn) override;
  void RegisterInitCallFunc(scheduler::common::InitCall fn) override;
  void RegisterNotifyRuntimeFunc(scheduler::common::NotifyRuntime fn) override;
  ::scheduler::RegisterWorkerResponse RegisterWorker(
      const ::scheduler::RegisterWorkerRequest& req) override;
  ::scheduler::ForwardScheduleResponse ScheduleInstance(
      const std::string& srcInstanceID,
      const functionbus::common::ScheduleInstanceReq& req) override;
  void UnregisterWorker(const ::scheduler::UnregisterWorkerRequest& req) override;
  CodeMessage WakeUpInstance(const std::string& instanceID, const std::string& requestID) override;

 private:
  void Record(std::string method, std::string arg);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedCall> calls_;
  std::function<CodeMessage(const std::string&)> kill_;
  std::function<CodeMessage(const std::string&)> wakeUp_;
  std::function<::scheduler::ForwardScheduleResponse(
      const std::string&, const functionbus::common::ScheduleInstanceReq&)>
      schedule_;
  std::function<::scheduler::RegisterWorkerResponse(const ::scheduler::RegisterWorkerRequest&)>
      registerWorker_;
  std::function<Result<std::string>(const std::string&)> runtimeException_;
  std::function<Status(const std::string&)> recover_;
  scheduler::common::InitCall initCall_;
  scheduler::common::NotifyRuntime notifyRuntime_;
  scheduler::common::DeleteInstance deleteInstance_;
};

}  // namespace taskweave::test::support::fakescheduler
