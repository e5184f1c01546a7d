/*
 * Keeps a table of schedulers in step with watch events and obtains, renews and ends leases
 * through them. A PUT or DELETE event is resolved from its key and ends in Add or Remove, which
 * update the table first and the balancer second. Get takes a name from the balancer, finds its
 * scheduler in the table, sends the acquire request with no lock held and wraps the reply in an
 * Instance. That Instance holds the scheduler as its lease manager and later calls back into
 * RetainInstance and ReleaseInstance, which share one send-and-check path.
 */
#include "pkg/frontend-invoke/instancepool/faas_scheduler.h"

#include <fmt/format.h>

#include <mutex>

#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/loadbalance/loadbalance.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/utils/utils.h"
#include "pkg/frontend-invoke/grpc/stream.h"

namespace taskweave::frontend_invoke::instancepool {

using common::logger::GetLogger;
namespace etcd3 = common::etcd3;

TW_JSON_RECORD(InstanceResponse, Field("instanceID", &InstanceResponse::InstanceID),
               Field("threadID", &InstanceResponse::ThreadID),
               Field("leaseSpan", &InstanceResponse::LeaseSpan),
               Field("errorCode", &InstanceResponse::ErrorCode),
               Field("errorMessage", &InstanceResponse::ErrorMessage))

namespace {

constexpr std::size_t kBalanceConcurrency = 100;

// With hasValue false the argument is still added and typed, but its value field stays unset, so
// the argument count of a request does not change.
void SetArg(core_service::InvokeRequest& req, std::string value, bool hasValue) {
  ::common::Arg* a = req.add_args();
  a->set_type(::common::Arg::VALUE);
  if (hasValue) a->set_value(std::move(value));
}

std::string EventForm(const etcd3::Event& ev) {
  // Doubled braces are fmt's escape for a literal brace, so the text comes out wrapped in one
  // pair.
  return fmt::format("{{Type:{} Key:{} Value:{} PrevValue:{} Rev:{}}}", ev.Type, ev.Key, ev.Value,
                     ev.PrevValue, ev.Rev);
}

}  // namespace

Result<InstanceResponse> ParseInstanceResponse(std::string_view text) {
  return common::jsoncodec::Unmarshal<InstanceResponse>(text);
}

std::string MarshalProcessMetrics(const InstanceProcessMetrics& m) {
  // Both fields are integers, so the JSON can be built by formatting without any escaping: figures
  // of 3 and 120 give {"procReqNum":3,"avgProcTime":120}.
  return fmt::format("{{\"procReqNum\":{},\"avgProcTime\":{}}}", m.ProcReqNum, m.AvgProcTime);
}

Result<InstanceInfo> ParseInstanceInfoFromEtcdPath(std::string_view key) {
  // The leading slash yields an empty part 0, so
  // /zd/instance/business/b1/tenant/t1/function/f/version/v1/az/i1 fills exactly 13 slots: t1
  // lands in 6, f in 8, v1 in 10 and i1 in 12.
  std::string_view parts[13];
  std::size_t n = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = key.find('/', start);
    // Tested before the write below, so a key with a fourteenth part fails here instead of running
    // past the array.
    if (n == 13) return Fail(fmt::format("unexpected etcd path format: {}", key));
    parts[n++] = key.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Catches keys with too few parts. The labels between the values, such as "tenant", are not
  // compared; position alone decides.
  if (n != 13) return Fail(fmt::format("unexpected etcd path format: {}", key));
  // The parts are views into the key, so they are copied to let the result outlive it.
  return InstanceInfo{std::string(parts[6]), std::string(parts[8]), std::string(parts[10]),
                      std::string(parts[12])};
}

// Matches on a substring of the function name, so "myfaasschedulerx" passes as well. A key that
// does not parse gives false rather than an error.
bool IsFaaSScheduler(std::string_view key) {
  auto info = ParseInstanceInfoFromEtcdPath(key);
  return info && info->FunctionName.find("faasscheduler") != std::string::npos;
}

// ---- one faas scheduler ----

void FaaSScheduler::BuildAcquireRequest(std::string_view traceID, std::string_view funcKey,
                                        runtime_rpc::StreamingMessage& out,
                                        std::string& requestID) const {
  // The request id goes both into the message and back to the caller, which hands it to
  // SendAndWaitNotify as the id to wait on. The message id is drawn separately.
  requestID = common::utils::UniqueID();
  out.set_messageid(common::utils::UniqueID());
  core_service::InvokeRequest* req = out.mutable_invokereq();
  // Tenant and version come from the scheduler's key while the function name is fixed, for example
  // t1/0-system-faasscheduler/v1.
  req->set_function(fmt::format("{}/0-system-faasscheduler/{}", info_.TenantID, info_.Version));
  SetArg(*req, fmt::format("acquire#{}", funcKey), true);
  // Acquire has no metrics to report; the unset argument fills the place that they take in retain
  // and release.
  SetArg(*req, std::string(), false);
  req->set_instanceid(info_.InstanceName);
  req->set_requestid(requestID);
  req->set_traceid(std::string(traceID));
}

void FaaSScheduler::BuildInvokeRequest(std::string_view threadID, const InstanceProcessMetrics& m,
                                       bool retain, runtime_rpc::StreamingMessage& out,
                                       std::string& requestID) const {
  requestID = common::utils::UniqueID();
  out.set_messageid(common::utils::UniqueID());
  core_service::InvokeRequest* req = out.mutable_invokereq();
  req->set_function(fmt::format("{}/0-system-faasscheduler/{}", info_.TenantID, info_.Version));
  SetArg(*req, fmt::format("{}#{}", retain ? "retain" : "release", threadID), true);
  SetArg(*req, MarshalProcessMetrics(m), true);
  req->set_instanceid(info_.InstanceName);
  req->set_requestid(requestID);
  // Renewals and releases are not tied to a caller's request, so they get a trace id of their own.
  req->set_traceid(common::utils::UniqueID());
}

// Blocks without a time limit until the reply comes or the stream fails. The requestID parameter
// serves the log line; the request on the wire carries the id made by BuildAcquireRequest.
Result<InstanceAllocation> FaaSScheduler::GetNewInstanceAllocationInfo(std::string_view requestID,
                                                                       std::string_view traceID,
                                                                       std::string_view funcKey) {
  runtime_rpc::StreamingMessage msg;
  std::string rid;
  BuildAcquireRequest(traceID, funcKey, msg, rid);
  GetLogger().Debugf("acquiring an instance of %s, requestID %s, traceID %s", funcKey, requestID,
                     traceID);
  runtime_service::NotifyRequest notify;
  Status st = stream_.SendAndWaitNotify(std::move(msg), rid, grpc::InvokeResponseCheck, nullptr,
                                        &notify, grpc::kNoWaitLimit);
  if (!st) return Fail(fmt::format("failed to wait the request: {}", st.error().Text()));
  auto reply = ParseInstanceResponse(notify.message());
  if (!reply)
    return Fail(fmt::format("failed to parse the scheduler result: {}", reply.error().Text()));
  // The verdict is the errorCode in the reply text; the notification's own code is not consulted
  // here. A reply without errorCode keeps the default 0, which is not 6030, and so counts as a
  // failure. The error text can be empty, so test the result and not the text.
  if (reply->ErrorCode != kLeaseSuccess) return Fail(std::move(reply->ErrorMessage));
  return InstanceAllocation{std::move(reply->InstanceID), std::move(reply->ThreadID),
                            reply->LeaseSpan};
}

// A stream error is passed on unchanged, whereas the acquire path puts a prefix before it.
Status FaaSScheduler::RetainOrRelease(const std::string& threadID, const InstanceProcessMetrics& m,
                                      bool retain, std::chrono::milliseconds within) {
  runtime_rpc::StreamingMessage msg;
  std::string rid;
  BuildInvokeRequest(threadID, m, retain, msg, rid);
  runtime_service::NotifyRequest notify;
  if (Status st = stream_.SendAndWaitNotify(std::move(msg), rid, grpc::InvokeResponseCheck, nullptr,
                                            &notify, within);
      !st)
    return st;
  auto reply = ParseInstanceResponse(notify.message());
  if (!reply)
    return Fail(fmt::format("failed to parse the scheduler result: {}", reply.error().Text()));
  if (reply->ErrorCode != kLeaseSuccess) return Fail(std::move(reply->ErrorMessage));
  return Ok();
}

Status FaaSScheduler::RetainInstance(const std::string& threadID, const InstanceProcessMetrics& m,
                                     std::chrono::milliseconds within) {
  return RetainOrRelease(threadID, m, true, within);
}

Status FaaSScheduler::ReleaseInstance(const std::string& threadID, const InstanceProcessMetrics& m,
                                      std::chrono::milliseconds within) {
  return RetainOrRelease(threadID, m, false, within);
}

// ---- the provider ----

InstanceFromFaaSScheduler::InstanceFromFaaSScheduler(grpc::Stream& stream, LeaseRuntime runtime)
    : stream_(stream),
      runtime_(std::move(runtime)),
      balance_(std::make_unique<common::loadbalance::ConcurrentCHGeneric>(kBalanceConcurrency,
                                                                          *runtime_.clock)) {}

// Defined here because the header merely forward-declares the balancer type, and destroying the
// unique_ptr needs the complete type.
InstanceFromFaaSScheduler::~InstanceFromFaaSScheduler() = default;

void InstanceFromFaaSScheduler::Add(std::shared_ptr<FaaSScheduler> scheduler) {
  // Copied up front, since the pointer is moved into the table before the balancer needs the name.
  const std::string name = scheduler->Info().InstanceName;
  bool fresh;
  {
    std::unique_lock lock(mu_);
    // A repeated PUT for a name replaces the scheduler object but must not add the name to the
    // balancer again. Leases granted through the old object still hold it by shared_ptr.
    fresh = schedulers_.find(name) == schedulers_.end();
    schedulers_[name] = std::move(scheduler);
  }
  // Comes after the table write so that a name handed out by the balancer can already be looked
  // up.
  if (fresh) balance_->Add(name, 0);
}

void InstanceFromFaaSScheduler::Remove(const std::string& instanceName) {
  {
    std::unique_lock lock(mu_);
    // Erasing an unknown name does nothing. Running calls and existing leases keep the scheduler
    // alive through their own references.
    schedulers_.erase(instanceName);
  }
  balance_->Remove(instanceName);
}

std::size_t InstanceFromFaaSScheduler::Size() const {
  std::shared_lock lock(mu_);
  return schedulers_.size();
}

std::string InstanceFromFaaSScheduler::Pick(std::string_view funcKey) {
  common::loadbalance::Node n = balance_->Next(funcKey, false);
  const std::string* s = n.As<std::string>();
  return s ? *s : std::string();
}

// The returned Instance has no timer running yet: register callbacks and checks on it first, then
// call Arm.
Result<std::shared_ptr<Instance>> InstanceFromFaaSScheduler::Get(std::string_view requestID,
                                                                 std::string_view traceID,
                                                                 std::string_view funcKey) {
  common::loadbalance::Node n = balance_->Next(funcKey, false);
  const std::string* name = n.As<std::string>();
  if (name == nullptr)
    return Fail(fmt::format("failed to parse the result of loadbanlance: {}", n.TypeName()));
  // A blank name is how the balancer's answer reads when there is no scheduler to choose.
  if (name->find_first_not_of(" \t\r\n\v\f") == std::string::npos)
    return Fail(std::string("no avaiable faas scheduler was found"));
  // Taking a shared_ptr copy lets the lock go before the blocking acquire, and a Remove in the
  // meantime cannot destroy the scheduler under it.
  std::shared_ptr<FaaSScheduler> scheduler;
  {
    std::shared_lock lock(mu_);
    auto it = schedulers_.find(*name);
    if (it != schedulers_.end()) scheduler = it->second;
  }
  if (!scheduler) return Fail(fmt::format("failed to get the faas scheduler named {}", *name));
  auto alloc = scheduler->GetNewInstanceAllocationInfo(requestID, traceID, funcKey);
  if (!alloc) return Fail(std::move(alloc.error()));
  return Instance::Create(std::move(alloc->InstanceID), std::move(alloc->ThreadID),
                          alloc->LeaseSpan, scheduler, runtime_);
}

// An error is returned for a key that does not parse. ERROR events and unknown types with a
// readable key are logged and still give Ok.
Status InstanceFromFaaSScheduler::ProcessFaaSSchedulerEvent(const etcd3::Event& event) {
  auto info = ParseInstanceInfoFromEtcdPath(event.Key);
  if (!info)
    return Fail(
        fmt::format("failed to parse event key of {}: {}", EventForm(event), info.error().Text()));
  switch (event.Type) {
    case etcd3::Event::PUT:
      // The event's value is not read; identity comes from the key alone. Schedulers made here
      // share the provider's stream by reference, so it must outlive them.
      Add(std::make_shared<FaaSScheduler>(std::move(*info), stream_));
      break;
    case etcd3::Event::DELETE:
      Remove(info->InstanceName);
      break;
    case etcd3::Event::ERROR:
      GetLogger().Warnf("etcd error event: %s", EventForm(event));
      break;
    default:
      GetLogger().Warnf("unsupported event: %s", EventForm(event));
      break;
  }
  return Ok();
}

InstanceFromFaaSScheduler& GetFaaSSchedulerProvider() {
  // Allocated once, on first use, and not deleted, so the provider stays valid for leases and
  // watch calls that run during process exit.
  static InstanceFromFaaSScheduler* p = new InstanceFromFaaSScheduler(grpc::GetFrontendServer());
  return *p;
}

Status ProcessFaaSSchedulerEvent(const etcd3::Event& event) {
  return GetFaaSSchedulerProvider().ProcessFaaSSchedulerEvent(event);
}

}  // namespace taskweave::frontend_invoke::instancepool
