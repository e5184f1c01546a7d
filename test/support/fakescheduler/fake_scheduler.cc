/*
 * Answers scheduler calls from scripts and keeps a log of them for tests to inspect. A scripted
 * call first goes through Record, which appends to calls_ and wakes WaitCalls, then copies its
 * script under mu_ and runs the copy unlocked. Because the log entry comes first, a successful
 * WaitCalls shows that a call has begun, not that its answer has been given. Callbacks travel the
 * other way: the Register methods store them and the getters hand them to the test.
 */
#include "test/support/fakescheduler/fake_scheduler.h"

#include <utility>

#include "core_service.pb.h"
#include "localscheduler_service.pb.h"
#include "scheduler_common.pb.h"

namespace taskweave::test::support::fakescheduler {

namespace pb = ::scheduler;
using CodeMessage = functionbus::common::CodeMessage;

// A script replaces the one before it, and a null function brings back the default answer. A call
// that has already copied the old script still finishes with it.
void FakeScheduler::SetKill(std::function<CodeMessage(const std::string&)> fn) {
  std::lock_guard lock(mu_);
  kill_ = std::move(fn);
}
void FakeScheduler::SetWakeUp(std::function<CodeMessage(const std::string&)> fn) {
  std::lock_guard lock(mu_);
  wakeUp_ = std::move(fn);
}
void FakeScheduler::SetSchedule(
    std::function<pb::ForwardScheduleResponse(const std::string&,
                                              const functionbus::common::ScheduleInstanceReq&)>
        fn) {
  std::lock_guard lock(mu_);
  schedule_ = std::move(fn);
}
void FakeScheduler::SetRegisterWorker(
    std::function<pb::RegisterWorkerResponse(const pb::RegisterWorkerRequest&)> fn) {
  std::lock_guard lock(mu_);
  registerWorker_ = std::move(fn);
}
void FakeScheduler::SetRuntimeException(std::function<Result<std::string>(const std::string&)> fn) {
  std::lock_guard lock(mu_);
  runtimeException_ = std::move(fn);
}

void FakeScheduler::SetRecover(std::function<Status(const std::string&)> fn) {
  std::lock_guard lock(mu_);
  recover_ = std::move(fn);
}

void FakeScheduler::Record(std::string method, std::string arg) {
  {
    std::lock_guard lock(mu_);
    calls_.push_back({std::move(method), std::move(arg)});
  }
  cv_.notify_all();
}

std::vector<RecordedCall> FakeScheduler::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<RecordedCall> FakeScheduler::Calls(const std::string& method) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedCall> out;
  for (const auto& c : calls_) {
    if (c.method == method) out.push_back(c);
  }
  return out;
}

// Counts over the whole log, so calls made before the wait count too: with two KillInstance
// entries logged, n = 2 returns true at once and n = 3 waits for one more. False means the timeout
// passed first.
bool FakeScheduler::WaitCalls(const std::string& method, std::size_t n,
                              std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    std::size_t k = 0;
    for (const auto& c : calls_) k += c.method == method ? 1 : 0;
    return k >= n;
  });
}

// Hands out a copy taken under mu_, so the caller can run the callback with the lock free.
scheduler::common::InitCall FakeScheduler::InitCallFunc() const {
  std::lock_guard lock(mu_);
  return initCall_;
}
scheduler::common::NotifyRuntime FakeScheduler::NotifyRuntimeFunc() const {
  std::lock_guard lock(mu_);
  return notifyRuntime_;
}
scheduler::common::DeleteInstance FakeScheduler::DeleteInstanceFunc() const {
  std::lock_guard lock(mu_);
  return deleteInstance_;
}

CodeMessage FakeScheduler::KillInstance(const std::string& instanceID) {
  Record("KillInstance", instanceID);
  std::function<CodeMessage(const std::string&)> fn;
  {
    std::lock_guard lock(mu_);
    // Copied so that the script runs unlocked: it may call Calls or a setter on this object
    // without deadlock, and a slow script does not hold up other callers.
    fn = kill_;
  }
  return fn ? fn(instanceID) : CodeMessage{};
}

Result<pb::NotifyLocalSchedulerResponse> FakeScheduler::NotifyLocalScheduler(
    const pb::NotifyLocalSchedulerRequest& req) {
  Record("NotifyLocalScheduler", req.address());
  return pb::NotifyLocalSchedulerResponse{};
}

Result<pb::PullMetricsResponse> FakeScheduler::PullMetrics(const pb::PullMetricsRequest&) {
  Record("PullMetrics", "");
  return pb::PullMetricsResponse{};
}

Result<std::string> FakeScheduler::QueryRuntimeException(const std::string& runtimeID) {
  Record("QueryRuntimeException", runtimeID);
  std::function<Result<std::string>(const std::string&)> fn;
  {
    std::lock_guard lock(mu_);
    fn = runtimeException_;
  }
  if (fn) return fn(runtimeID);
  // With no script this is a failure, where the other scripted methods fall back to success or an
  // empty response.
  return Fail("no exception recorded");
}

Status FakeScheduler::RecoverInstance(const std::string& instanceID) {
  Record("RecoverInstance", instanceID);
  std::function<Status(const std::string&)> fn;
  {
    std::lock_guard lock(mu_);
    fn = recover_;
  }
  return fn ? fn(instanceID) : Ok();
}

void FakeScheduler::RegisterDeleteInstanceFunc(scheduler::common::DeleteInstance fn) {
  // Record locks mu_ itself and the mutex is not recursive, so it has to finish before the lock
  // below.
  Record("RegisterDeleteInstanceFunc", "");
  std::lock_guard lock(mu_);
  deleteInstance_ = std::move(fn);
}
void FakeScheduler::RegisterInitCallFunc(scheduler::common::InitCall fn) {
  Record("RegisterInitCallFunc", "");
  std::lock_guard lock(mu_);
  initCall_ = std::move(fn);
}
void FakeScheduler::RegisterNotifyRuntimeFunc(scheduler::common::NotifyRuntime fn) {
  Record("RegisterNotifyRuntimeFunc", "");
  std::lock_guard lock(mu_);
  notifyRuntime_ = std::move(fn);
}

pb::RegisterWorkerResponse FakeScheduler::RegisterWorker(const pb::RegisterWorkerRequest& req) {
  Record("RegisterWorker", req.ShortDebugString());
  std::function<pb::RegisterWorkerResponse(const pb::RegisterWorkerRequest&)> fn;
  {
    std::lock_guard lock(mu_);
    fn = registerWorker_;
  }
  return fn ? fn(req) : pb::RegisterWorkerResponse{};
}

pb::ForwardScheduleResponse FakeScheduler::ScheduleInstance(
    const std::string& srcInstanceID, const functionbus::common::ScheduleInstanceReq& req) {
  // Packs the request into five fields split by "|": source, create request text, level, instance
  // ID and mode. Source "a" with no CreateReq, level 0, instance "b" and WakeUp false gives
  // "a||0|b|create"; the empty second field keeps the later ones in place.
  Record("ScheduleInstance", srcInstanceID + "|" +
                                 (req.CreateReq ? req.CreateReq->ShortDebugString() : "") + "|" +
                                 std::to_string(req.SourceLevel) + "|" + req.InstanceID + "|" +
                                 (req.WakeUp ? "wake" : "create"));
  std::function<pb::ForwardScheduleResponse(const std::string&,
                                            const functionbus::common::ScheduleInstanceReq&)>
      fn;
  {
    std::lock_guard lock(mu_);
    fn = schedule_;
  }
  return fn ? fn(srcInstanceID, req) : pb::ForwardScheduleResponse{};
}

void FakeScheduler::UnregisterWorker(const pb::UnregisterWorkerRequest& req) {
  Record("UnregisterWorker", req.workeragentid());
}

// The second argument is neither recorded nor passed to the script, so tests see just the instance
// ID.
CodeMessage FakeScheduler::WakeUpInstance(const std::string& instanceID, const std::string&) {
  Record("WakeUpInstance", instanceID);
  std::function<CodeMessage(const std::string&)> fn;
  {
    std::lock_guard lock(mu_);
    fn = wakeUp_;
  }
  return fn ? fn(instanceID) : CodeMessage{};
}

}  // namespace taskweave::test::support::fakescheduler
