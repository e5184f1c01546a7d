/*
 * Takes create requests through to placed instances: it checks the request, settles the instance
 * ID, writes a New route, has the local scheduler deploy and makes the init call. ScheduleInstance
 * answers level 0 requests that aren't wake-ups at once and finishes them in a background task,
 * where DoSchedule sets a future and WaitCreateDone reads it to notify the creator or kill the
 * instance. Other requests wait for DoSchedule, and GenScheduleResp turns its result into the
 * answer and cleans up after a failure. The manager also hooks itself into the status manager and
 * the local scheduler, and its destructor takes those hooks off. The init callback has to be
 * registered before creations start, because a local deployment without it fails.
 */
#include "pkg/scheduler/localscheduler/scheduler_manager.h"

#include "pkg/common/concurrency/elastic_executor.h"
#include "pkg/common/concurrency/timer_service.h"
#include "pkg/common/constants/constants.h"
#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/utils/utils.h"
#include "pkg/functionbus/common/error_code.h"
#include "pkg/functionbus/utils/futurestore/futurestore.h"
#include "pkg/functionbus/utils/keys.h"

namespace taskweave::scheduler::localscheduler {
namespace {

namespace logger = taskweave::common::logger;
namespace gofmt = taskweave::common::gofmt;
namespace fc = taskweave::functionbus::common;
namespace constants = taskweave::common::constants;
namespace rm = taskweave::functionbus::proxy::instancemanager::routemanager;
namespace imu = taskweave::functionbus::proxy::instancemanager::utils;
namespace zdfuture = taskweave::functionbus::utils::futurestore::zdfuture;
namespace cu = taskweave::common::utils;

// Lets a RequestBuilder serve where DeployRequests is expected. It keeps only a reference, so the
// builder must outlive this object.
class BuilderRequests final : public DeployRequests {
 public:
  explicit BuilderRequests(const imu::RequestBuilder& builder) : builder_(builder) {}
  taskweave::Status CheckCreateRequest(core_service::CreateRequest& request) const override {
    return builder_.CheckCreateRequest(request);
  }
  taskweave::Result<schedule::DeployInstanceRequest> GetDeployInstanceReq(
      const std::string& instanceID, const core_service::CreateRequest& request) const override {
    return builder_.GetDeployInstanceReq(instanceID, request);
  }

 private:
  const imu::RequestBuilder& builder_;
};

// The job ID of a trace ID "<job>-trace-<rest>".
taskweave::Result<std::string> ParseTraceID(const core_service::CreateRequest& req,
                                            const std::string& instanceID) {
  // The first separator decides: "job-7-trace-ab" gives "job-7". An ID that starts with the
  // separator gives an empty job ID and no error.
  constexpr std::string_view kSep = "-trace-";
  const auto& trace = req.traceid();
  const auto pos = trace.find(kSep);
  if (pos == std::string::npos) {
    return taskweave::Fail(gofmt::Sprintf(
        "failed to split traceID, req function %s instanceID %s requestID %s trace %s",
        req.function(), instanceID, req.requestid(), trace));
  }
  return trace.substr(0, pos);
}

// Text for the log only. Affinity kinds are printed by name, and the ordered map makes equal
// options print the same way each time.
std::string OptText(const cu::ScheduleOpt& opt) {
  std::map<std::string, std::string> affinity;
  for (const auto& [label, kind] : opt.Affinity) {
    affinity[label] = core_service::AffinityType_Name(kind);
  }
  std::map<std::string, long long> custom;
  // Custom resources are optional; without them an empty map is printed.
  if (opt.Resource.CustomResources) custom = *opt.Resource.CustomResources;
  return gofmt::Sprintf("{Priority:%d Resource:{CPU:%s Memory:%s CustomResources:%v} Affinity:%v}",
                        opt.Priority, opt.Resource.CPU, opt.Resource.Memory, custom, affinity);
}

::scheduler::ForwardScheduleResponse Answer(std::int32_t code, std::string message,
                                            std::string instanceID = {}) {
  ::scheduler::ForwardScheduleResponse resp;
  // Codes are plain integers up to this point and are cast, not translated, so one returned by the
  // local scheduler goes out with the same number.
  resp.set_code(static_cast<::common::ErrorCode>(code));
  resp.set_message(std::move(message));
  resp.set_instanceid(std::move(instanceID));
  return resp;
}

}  // namespace

// The result refers to the builder it was given and must not be used after the builder is gone.
std::unique_ptr<DeployRequests> DeployRequestsOf(const imu::RequestBuilder& builder) {
  return std::make_unique<BuilderRequests>(builder);
}

// Accepts 1 to 63 characters, the first a letter or digit, the rest also '.', '_' or '-': "a.b-1"
// passes, "-a" doesn't. The ranges are spelled out so that the answer doesn't depend on the
// locale.
bool ValidDesignatedInstanceID(std::string_view id) {
  // The test for empty has to come first, because id[0] is read below.
  if (id.empty() || id.size() > 63) return false;
  auto alnum = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  if (!alnum(id[0])) return false;
  for (char c : id.substr(1)) {
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

std::unique_ptr<SchedulerManager> NewService(SchedulerManagerOptions options) {
  return std::make_unique<SchedulerManager>(std::move(options));
}

// Each collaborator is the one passed in the options or else the one that belongs to the context.
// The lookups use ctx_, so it must be declared before those members in the class: members are
// initialised in the order of declaration.
SchedulerManager::SchedulerManager(SchedulerManagerOptions options)
    : options_(std::move(options)),
      ctx_(options_.ctx ? *options_.ctx : fc::BusContext::Process()),
      route_(options_.route ? *options_.route : rm::GetRouteStorage(ctx_)),
      dispatchers_(options_.dispatchers
                       ? *options_.dispatchers
                       : functionbus::proxy::instancemanager::dispatcher::GetDispatchers(ctx_)),
      futures_(options_.futures ? *options_.futures
                                : functionbus::utils::futurestore::GetFutureStore(ctx_)),
      statusManager_(options_.statusManager ? *options_.statusManager
                                            : instancestatusmanager::GetManager(ctx_)),
      metrics_(options_.metrics ? *options_.metrics
                                : instancemetrics::GetInstanceInvocationMetricsMap(ctx_)) {
  // The defaults are written into the caller's own config object, so others who share it see them
  // too. This comes before the local scheduler is built, which gets the same pointer.
  if (auto* cfg = options_.scheduleConfig) {
    if (cfg->SelectInstanceToSleepingPolicy.empty()) cfg->SelectInstanceToSleepingPolicy = "LRU";
    if (cfg->SleepingMemoryThreshold <= 0) cfg->SleepingMemoryThreshold = 0.8f;
  }
  localScheduler_ = options_.localScheduler;
  // When a scheduler is passed in, localOptions is ignored. Otherwise the host name, the addresses
  // and the schedule config are overwritten from the manager's options, while TLS, timers,
  // executor and view are filled in only if unset.
  if (!localScheduler_) {
    auto o = std::move(options_.localOptions);
    o.hostName = options_.nodeID;
    o.address = options_.nodeIP + ":" + options_.localSchedulerPort;
    const auto& wm = ctx_.MainConfig().WorkerManager;
    // Without a WorkerManager configuration the host part is empty and the address is just ":" and
    // the port.
    o.globalSchedulerAddress =
        (wm ? wm->ServiceName : std::string()) + ":" + options_.globalSchedulerPort;
    o.scheduleConfig = options_.scheduleConfig;
    if (!o.mutualTLS) o.mutualTLS = ctx_.MainConfig().MutualTLSConfig;
    if (!o.timers) o.timers = &ctx_.Timers();
    if (!o.executor) o.executor = &ctx_.Executor();
    if (!o.view) o.view = options_.view;
    localScheduler_ = NewScheduler(std::move(o));
  }
  // This hook and the two below capture a bare pointer to the manager, so they must be taken off
  // before it is destroyed.
  statusManager_.RegisterUpdateRouteFunc(
      [this](const std::string& id, instancestatusmanager::InstanceStatus status, bool inMemory) {
        return UpdateRouteStatus(id, status, inMemory);
      });
  localScheduler_->RegisterEvictFunc([this](float memory) { return EvictInstance(memory); });
  localScheduler_->RegisterAgentInstancesFunc(
      [this](const std::set<std::string>& running) { ReconcileWithAgent(running); });
  logger::GetLogger().Infof(
      "local scheduler NewService schedule config: +%v",
      options_.scheduleConfig
          ? gofmt::Sprintf("{Policy:%d ForwardScheduleResourceNotEnough:%t SleepingMemThreshold:%v "
                           "SelectInstanceToSleepingPolicy:%s ResourceManagementType:%s}",
                           options_.scheduleConfig->Policy,
                           options_.scheduleConfig->ForwardScheduleResourceNotEnough,
                           options_.scheduleConfig->SleepingMemoryThreshold,
                           options_.scheduleConfig->SelectInstanceToSleepingPolicy,
                           options_.scheduleConfig->ResourceManagementType)
          : std::string("<nil>"));
}

// The order matters: background tasks still use the callbacks and the local scheduler, so they
// finish first. Then the hooks are removed so that no new call starts, and last come the calls
// already under way.
SchedulerManager::~SchedulerManager() {
  WaitTasks();
  statusManager_.RegisterUpdateRouteFunc(nullptr);
  localScheduler_->RegisterEvictFunc(nullptr);
  localScheduler_->RegisterAgentInstancesFunc(nullptr);
  // An eviction or a poll's report already started still calls into this manager: wait for it.
  if (auto* local = dynamic_cast<LocalScheduler*>(localScheduler_.get())) local->WaitTasks();
}

// Runs fn on the context's executor and counts it, so that WaitTasks and the destructor can wait
// for it.
void SchedulerManager::RunTask(std::function<void()> fn) {
  {
    std::lock_guard lock(taskMu_);
    // Counted before Submit. If the task counted itself, WaitTasks could see 0 while a submitted
    // task had not yet begun.
    ++tasks_;
  }
  auto done = [this] {
    std::lock_guard lock(taskMu_);
    // Notified while the mutex is held: a waiting destructor can't go on and destroy the condition
    // variable until this call is over.
    if (--tasks_ == 0) taskCv_.notify_all();
  };
  if (!ctx_.Executor().Submit([fn = std::move(fn), done] {
        fn();
        done();
      })) {
    // The executor refused the task, so fn will not run. Its count is taken back here, or
    // WaitTasks would wait for ever.
    done();
  }
}

// Must not be called from a task started by RunTask: that task is itself counted, so the wait
// could not end.
void SchedulerManager::WaitTasks() {
  std::unique_lock lock(taskMu_);
  taskCv_.wait(lock, [&] { return tasks_ == 0; });
}

// Returns a copy so that callbacks run without callbackMu_ held; a callback may then register
// another one without a deadlock.
SchedulerManager::Callbacks SchedulerManager::GetCallbacks() const {
  std::lock_guard lock(callbackMu_);
  return callbacks_;
}

// Replaces the function for later calls. A call that already took its copy through GetCallbacks
// goes on with the old one.
void SchedulerManager::RegisterDeleteInstanceFunc(common::DeleteInstance fn) {
  std::lock_guard lock(callbackMu_);
  callbacks_.deleteInstance = std::move(fn);
}
void SchedulerManager::RegisterInitCallFunc(common::InitCall fn) {
  std::lock_guard lock(callbackMu_);
  callbacks_.initCall = std::move(fn);
}
void SchedulerManager::RegisterNotifyRuntimeFunc(common::NotifyRuntime fn) {
  std::lock_guard lock(callbackMu_);
  callbacks_.notifyRuntime = std::move(fn);
}

// ---- pass-through operations ----

taskweave::Result<::scheduler::NotifyLocalSchedulerResponse> SchedulerManager::NotifyLocalScheduler(
    const ::scheduler::NotifyLocalSchedulerRequest& req) {
  return localScheduler_->NotifyLocalScheduler(req);
}

taskweave::Result<::scheduler::PullMetricsResponse> SchedulerManager::PullMetrics(
    const ::scheduler::PullMetricsRequest& req) {
  return localScheduler_->PullMetrics(req);
}

taskweave::Result<std::string> SchedulerManager::QueryRuntimeException(
    const std::string& runtimeID) {
  return localScheduler_->QueryRuntimeException(runtimeID);
}

::scheduler::RegisterWorkerResponse SchedulerManager::RegisterWorker(
    const ::scheduler::RegisterWorkerRequest& req) {
  // Reports the first missing field in the order of the checks. A request without an agent ID and
  // without a port is answered with "WorkerAgentID is empty".
  auto refuse = [](std::string_view what) {
    ::scheduler::RegisterWorkerResponse resp;
    resp.set_code(static_cast<::common::ErrorCode>(fc::ERR_PARAM_INVALID));
    resp.set_message("failed to get valid registerWorkerRequest, error: " + std::string(what));
    return resp;
  };
  if (req.workeragentid().empty()) return refuse("WorkerAgentID is empty");
  if (req.nodename().empty()) return refuse("NodeName is empty");
  if (req.port().empty()) return refuse("Port is empty");
  return localScheduler_->RegisterWorker(req);
}

void SchedulerManager::UnregisterWorker(const ::scheduler::UnregisterWorkerRequest& req) {
  // The method returns nothing, so a request without an ID is dropped without a reply.
  if (req.workeragentid().empty()) return;
  localScheduler_->UnregisterWorker(req);
}

// ---- creation ----

std::shared_ptr<zdfuture::Future> SchedulerManager::NewFuture(const std::string& requestID,
                                                              taskweave::Status& err) {
  auto f = zdfuture::NewFuture(requestID);
  // The concrete store can test and insert in one step. Other implementations of the interface are
  // asked with Get and then filled with Add.
  const bool stored = [&] {
    if (auto* store = dynamic_cast<functionbus::utils::futurestore::FutureStore*>(&futures_)) {
      return store->SetIfNotExist(f);
    }
    if (futures_.Get(f->ID())) return false;
    futures_.Add(f);
    return true;
  }();
  if (!stored) {
    // Null is returned only together with err set; on success err is left as the caller passed it.
    err = taskweave::Fail(gofmt::Sprintf("duplicate requestID %s", requestID));
    return nullptr;
  }
  return f;
}

::scheduler::ForwardScheduleResponse SchedulerManager::ScheduleInstance(
    const std::string& srcInstanceID, const fc::ScheduleInstanceReq& in) {
  // The order is check, instance ID, future, dispatcher, route, placement. A refusal before the
  // dispatcher is created can return directly, since nothing has been stored yet; later failures
  // have to undo the earlier steps.
  auto& log = logger::GetLogger();
  if (!in.CreateReq) return Answer(fc::ERR_PARAM_INVALID, "create request is nil");
  // The request is checked and normalised on a copy of its own: the caller's stays as it was.
  fc::ScheduleInstanceReq req = in;
  // Copying req copies only the shared pointer, so the message itself has to be cloned to keep
  // changes away from the caller.
  req.CreateReq = std::make_shared<core_service::CreateRequest>(*in.CreateReq);
  auto& create = *req.CreateReq;
  const std::string requestID = create.requestid();

  std::string jobID;
  if (auto job = ParseTraceID(create, srcInstanceID)) {
    // A trace ID without a job part is no reason to refuse: the failure is logged and the job ID
    // stays empty in the route.
    jobID = std::move(*job);
  } else {
    log.Warnf(
        "unable to parse traceID when trying to get jobID, function: %s, requestID: %s, "
        "traceID: %s, instanceID: %s, parseTraceIDErr: %s",
        create.function(), requestID, create.traceid(), srcInstanceID, job.error());
  }
  // May change the request, which it takes by non-const reference, so the schedule options further
  // down are read after it.
  if (auto st = options_.requests->CheckCreateRequest(create); !st) {
    return Answer(fc::ERR_PARAM_INVALID, st.error().Text());
  }

  // An ID already set in the request wins and is used as it is, as for a wake-up. Next comes the
  // ID named by the creator, which is checked for form and for an existing route, and last a
  // generated one.
  std::string instanceID = req.InstanceID;
  bool designated = false;
  if (instanceID.empty()) {
    if (!create.designatedinstanceid().empty()) {
      instanceID = create.designatedinstanceid();
      if (!ValidDesignatedInstanceID(instanceID)) {
        return Answer(fc::ERR_PARAM_INVALID,
                      gofmt::Sprintf("DesignatedInstanceID invalid %s", instanceID));
      }
      if (route_.CheckRouteExist(instanceID)) {
        const auto msg = gofmt::Sprintf("DesignatedInstanceID duplicated %s", instanceID);
        log.Errorf("%s", msg);
        return Answer(fc::ERR_INSTANCE_DUPLICATED, msg);
      }
      // Set only for a name chosen by the creator. Two creators can pick the same name, unlike a
      // generated ID, so the route write below is asked to use a transaction.
      designated = true;
    } else {
      instanceID = cu::UniqueID();
    }
    // Stored back because DoSchedule passes req on to the local scheduler and the init callback.
    req.InstanceID = instanceID;
  }

  const auto opt = cu::GetScheduleOpt(create);
  log.Infof("get schedule req function(%s) instanceID(%s) opt(%v) requestID(%s) trace(%s)",
            create.function(), instanceID, OptText(opt), requestID, create.traceid());

  // Requests built by GetScheduleInstanceReq have level 1 and WakeUp set, so they take the
  // synchronous path on both counts.
  const bool async = req.SourceLevel == 0 && !req.WakeUp;
  // The asynchronous road refuses a pending request ID before it writes anything.
  std::shared_ptr<zdfuture::Future> future;
  if (async) {
    taskweave::Status err;
    future = NewFuture(requestID, err);
    if (!future) return Answer(fc::ERR_PARAM_INVALID, err.error().Text(), instanceID);
  }

  (void)dispatchers_.CreateDispatcher(instanceID);
  // A wake-up already has a route that describes the instance; writing a New one would overwrite
  // it.
  if (!req.WakeUp) {
    RouteInfo route;
    route.FuncKey = create.function();
    route.Status = constants::kInstanceStatusNew;
    route.JobID = jobID;
    route.Options = {create.createoptions().begin(), create.createoptions().end()};
    if (auto st = route_.UpdateRoute(instanceID, route, {rm::WithTransaction(designated)}); !st) {
      // Dropping the future frees the request ID, so the creator can try again with the same one.
      if (future) futures_.Delete(future->ID());
      dispatchers_.DeleteDispatcher(instanceID);
      return Answer(fc::ERR_INNER_SYSTEM_ERROR,
                    st.error().Text() +
                        gofmt::Sprintf(", instanceID: %s, requestID: %s", instanceID, requestID),
                    instanceID);
    }
  }

  // On this path there is no future, and the caller is held until deployment and init call are
  // over.
  if (!async)
    return GenScheduleResp(instanceID, req, DoSchedule(nullptr, req, opt, instanceID, jobID));

  // Placement and the wait for its outcome run as one background task: the placement sets the
  // future on every road, so the wait that follows it never blocks.
  RunTask([this, future, req, opt, instanceID, jobID, srcInstanceID] {
    (void)DoSchedule(future, req, opt, instanceID, jobID);
    WaitCreateDone(srcInstanceID, req.CreateReq->function(), instanceID, future);
  });
  // Success here means accepted, not placed. The real outcome reaches the creator through the
  // notify callback.
  return Answer(fc::ERR_NONE, {}, instanceID);
}

// Deploys one instance and, if it lands on this node, records it and makes its init call. The
// future is null on the synchronous path. Every return has to go through finish: on the
// asynchronous path an unset future would leave WaitCreateDone blocked.
SchedulerManager::DoSchedulerResult SchedulerManager::DoSchedule(
    const std::shared_ptr<zdfuture::Future>& future, const fc::ScheduleInstanceReq& req,
    const cu::ScheduleOpt& opt, const std::string& instanceID, const std::string& jobID) {
  auto& log = logger::GetLogger();
  const auto& create = *req.CreateReq;
  // A new ID that ties together the log lines of this attempt; it isn't the trace ID of the
  // request.
  const std::string traceID = cu::UniqueID();
  DoSchedulerResult result;
  auto finish = [&](std::int32_t code, std::string msg) {
    result.errCode = code;
    result.errMsg = std::move(msg);
    if (future) {
      fc::Response resp;
      resp.Code = result.errCode;
      resp.Message = result.errMsg;
      future->SetResponse(std::move(resp));
    }
    return result;
  };

  auto deployReq = options_.requests->GetDeployInstanceReq(instanceID, create);
  if (!deployReq) {
    log.Errorf("failed to get deploy instance request, requestID: %s, traceID: %s, err: %s",
               create.requestid(), traceID, deployReq.error());
    return finish(fc::ERR_PARAM_INVALID,
                  deployReq.error().Text() + gofmt::Sprintf(", instanceID:%s, requestID: %s",
                                                            instanceID, create.requestid()));
  }
  auto [resp, ext] = localScheduler_->DeployInstance(*deployReq, req);
  // The local scheduler's code is passed on unchanged, because GenScheduleResp chooses its cleanup
  // by it.
  if (ext.Code != 0) {
    log.Errorf("failed to deploy instance:%s, requestID:%s, code:%d, message:%s", instanceID,
               create.requestid(), ext.Code, ext.Message);
    return finish(ext.Code, ext.Message);
  }
  // A success without a response becomes an empty message, so the code below sees an empty runtime
  // ID and not a null pointer.
  const schedule::DeployInstanceResponse deployed =
      resp ? *resp : schedule::DeployInstanceResponse{};
  log.Infof(
      "deploy instance, instanceID: %s, response: %+v, isLocalSchedule: %t, requestID: %s, "
      "traceID: %s",
      instanceID, deployed, ext.IsLocalSchedule, create.requestid(), traceID);
  // Another node took the instance, so this one makes no metrics record, fills in no route and
  // sends no init call. The deploy ID names that node.
  if (!ext.IsLocalSchedule) {
    result.deployID = ext.DeployID;
    return finish(fc::ERR_NONE, {});
  }
  auto record = std::make_shared<instancemetrics::InstanceInvocationMetrics>();
  const auto now = std::chrono::system_clock::now();
  record->DeployTime = now;
  instancemetrics::ReqEvent add;
  add.Time = now;
  add.Type = instancemetrics::kAddRecord;
  metrics_.HandleMetricsMapEvent(add, instanceID, record);

  const RouteInfo route = GenRouteInfo(deployed, opt, req, instanceID, jobID);
  // Stored before the init call, so that after a failed one GenScheduleResp still knows which
  // runtime a wake-up has to stop.
  result.deployedRoute = route;
  const auto cb = GetCallbacks();
  // A callback that was never registered counts as a failed init call and takes the same road as a
  // real failure.
  const CodeMessage init =
      cb.initCall ? cb.initCall(instanceID, route, req)
                  : CodeMessage{fc::ERR_INNER_SYSTEM_ERROR, "init call is not registered"};
  if (init.Code != 0) {
    log.Warnf(
        "failed to init call to instanceID: %s, requestID: %s, runtime(%s) errCode: %d, "
        "errMessage: %s",
        instanceID, create.requestid(), deployed.runtimeid(), init.Code, init.Message);
    // The runtime that was just deployed is left running here. Stopping it is up to WaitCreateDone
    // on the asynchronous path and GenScheduleResp on the other.
    return finish(init.Code, init.Message);
  }
  result.deployID = options_.nodeID;
  return finish(fc::ERR_NONE, {});
}

// Builds the route from the deploy response, the schedule options and the create request. It can
// only be called after a local deployment, since it names this node as the place where the
// instance runs.
RouteInfo SchedulerManager::GenRouteInfo(const schedule::DeployInstanceResponse& resp,
                                         const cu::ScheduleOpt& opt,
                                         const fc::ScheduleInstanceReq& req,
                                         const std::string& instanceID, const std::string& jobID) {
  const auto& create = *req.CreateReq;
  auto& view =
      options_.view ? *options_.view : functionbus::proxy::workeragentview::GetWorkerView();
  RouteInfo route;
  route.DeployedIP = options_.nodeIP;
  route.DeployedNode = options_.nodeID;
  route.RuntimeID = resp.runtimeid();
  // With "etcd" the node has several worker agents, so the runtime's IP is looked up by instance.
  // Otherwise it is that of the one local worker.
  const bool several =
      options_.scheduleConfig && options_.scheduleConfig->ResourceManagementType == "etcd";
  route.RuntimeIP =
      several ? view.GetWorkerIPByInstanceID(instanceID) : view.GetLocalWorkerAddr().IP;
  route.RuntimePort = resp.grpcport();
  route.FuncKey = create.function();
  route.Resource = opt.Resource;
  route.Labels = std::vector<std::string>(create.labels().begin(), create.labels().end());
  route.JobID = jobID;
  route.Options = {create.createoptions().begin(), create.createoptions().end()};
  if (!req.WakeUp) route.Status = constants::kInstanceStatusNew;
  // rfind with position 0 matches only at the start: "job-7" is accepted, while "x-job-7" and an
  // empty ID give the warning. The route is used either way.
  if (jobID.rfind("job-", 0) != 0) {
    logger::GetLogger().Warnf(
        "unable to parse traceID when trying to get jobID, function: %s, requestID: %s, traceID: "
        "%s",
        create.function(), create.requestid(), create.traceid());
  }
  // For a wake-up the new route goes back to the caller only, and the stored one stays as it was
  // in case the attempt fails.
  if (!req.WakeUp) route_.UpdateRouteInMemory(instanceID, route, false);
  return route;
}

::scheduler::ForwardScheduleResponse SchedulerManager::GenScheduleResp(
    const std::string& instanceID, const fc::ScheduleInstanceReq& req,
    const DoSchedulerResult& result) {
  // Serves the synchronous path. Success adds the deploy ID; a failure is cleaned up in one of
  // three ways, depending on whether it was a wake-up, a lack of resources or something else.
  auto& log = logger::GetLogger();
  if (result.errCode == fc::ERR_NONE) {
    auto resp = Answer(fc::ERR_NONE, {}, instanceID);
    resp.set_deployid(result.deployID);
    return resp;
  }
  auto resp = Answer(result.errCode, result.errMsg, instanceID);
  bool cleaned = false;
  if (result.errCode == fc::ERR_RESOURCE_NOT_ENOUGH) {
    // The node's current amounts go along with the refusal. If they can't be read, cleaned stays
    // false and the ordinary cleanup below looks for a runtime to kill.
    if (auto metrics = localScheduler_->PullMetrics({})) {
      if (metrics->has_metrics()) *resp.mutable_confirmedmetrics() = metrics->metrics();
      cleaned = true;  // the forwarding scheduler places the instance elsewhere
    }
  }
  if (req.WakeUp) {
    // A failed wake-up or recovery stops only the runtime its own attempt deployed; the route
    // still names the earlier runtime, and the saved state stays for the next attempt.
    if (result.deployedRoute && !result.deployedRoute->RuntimeID.empty()) {
      const auto& r = *result.deployedRoute;
      log.Warnf("schedule resp code:%d, message: %s and kill instanceID: %s, runtimeID: %s",
                result.errCode, result.errMsg, instanceID, r.RuntimeID);
      if (auto k = KillThroughScheduler(instanceID, r); !k) {
        log.Warnf("failed to kill instanceID: %s, err: %s", instanceID, k.error());
      }
      // Closed even if the kill failed, since this attempt's runtime isn't going to be used.
      options_.runtimeRPC->Close(r.RuntimeID);
    }
    // Returns ahead of the route and dispatcher removal below, which would make another wake-up
    // impossible.
    return resp;
  }
  if (!cleaned) {
    auto route = route_.GetRoute(instanceID);
    if (!route) {
      // A missing route is only logged, and the removal at the end still runs. A route without a
      // runtime ID passes both branches, as nothing was deployed that could be killed.
      log.Errorf("failed to get route of instance: %s", instanceID);
    } else if (!(*route)->RuntimeID.empty()) {
      const auto& r = **route;
      log.Warnf("schedule resp code:%d, message: %s and kill instanceID: %s, runtimeID: %s",
                result.errCode, result.errMsg, instanceID, r.RuntimeID);
      if (auto k = KillThroughScheduler(instanceID, r); !k) {
        // A failed kill doesn't stop the cleanup: the delete callback, the client and the saved
        // state are still dealt with.
        log.Warnf("failed to kill instanceID: %s, err: %s", instanceID, k.error());
      }
      if (auto cb = GetCallbacks(); cb.deleteInstance) cb.deleteInstance(instanceID);
      options_.runtimeRPC->Close(r.RuntimeID);
      (void)options_.stateStore->Delete(instanceID);
    }
  }
  // Nothing waits for an instance that never ran: its New route and its dispatcher go.
  route_.DeleteRoute(instanceID);
  dispatchers_.DeleteDispatcher(instanceID);
  return resp;
}

void SchedulerManager::WaitCreateDone(const std::string& srcInstanceID, const std::string& funcKey,
                                      const std::string& instanceID,
                                      const std::shared_ptr<zdfuture::Future>& f) {
  auto& log = logger::GetLogger();
  // DoSchedule has already set the response in the same task, so this returns without blocking.
  // Called before it, the wait would hold up the very task that has to set the future.
  const auto resp = f->GetResponse();
  log.Debugf("wait create done result, instance: %s, futureID: %s, code:%d, msg:%s", instanceID,
             f->ID(), resp->Code, resp->Message);
  taskweave::Status notified = taskweave::Ok();
  // Without a source instance there is nobody to tell, and notified stays Ok.
  if (!srcInstanceID.empty()) {
    if (auto cb = GetCallbacks(); cb.notifyRuntime) {
      notified = cb.notifyRuntime(srcInstanceID, funcKey, f->ID(), *resp);
    } else {
      notified = taskweave::Fail("notify runtime is not registered");
    }
  }
  // An instance that was created but whose creator couldn't be told is killed too; otherwise it
  // would keep running without its creator knowing of it.
  if (!notified || resp->Code != 0) {
    log.Errorf("failed to notify result or create instance(%s) to requestID(%s)", instanceID,
               f->ID());
    const auto killed = KillInstance(instanceID);
    if (killed.Code != 0) {
      log.Errorf("failed to kill instance(%s), errCode: %d, errMsg: %s", instanceID, killed.Code,
                 killed.Message);
    }
    return;  // the store forgets the future after its time to live
  }
  // Frees the request ID after a success. After a failure the future stays in the store, so
  // NewFuture refuses the same ID as a duplicate until the store drops it.
  futures_.Delete(f->ID());
}

// Rebuilds a create request from the route of an existing instance so that ScheduleInstance can
// deploy it again under the same ID. Function, resources, options and job ID come from the route;
// the request ID is new each time. Labels and affinity aren't carried over.
fc::ScheduleInstanceReq GetScheduleInstanceReq(const std::string& instanceID,
                                               const RouteInfo& route) {
  // A conversion error is ignored: the amounts it gives are used.
  const auto amounts = functionbus::utils::ConvertInstanceResource(route.Resource);
  // When the conversion yields no amounts, both CPU and memory are requested as 0.
  const std::int64_t cpu = amounts ? amounts->CPU : 0;
  const std::int64_t memory = amounts ? amounts->Memory : 0;
  auto create = std::make_shared<core_service::CreateRequest>();
  create->set_function(route.FuncKey);
  auto& resources = *create->mutable_schedulingops()->mutable_resources();
  resources["CPU"] = static_cast<float>(cpu);
  resources["Memory"] = static_cast<float>(memory);
  if (route.Resource.CustomResources) {
    for (const auto& [name, amount] : *route.Resource.CustomResources) {
      // Written after the two standard entries, so a custom resource named "CPU" or "Memory" would
      // replace the value set above.
      resources[name] = static_cast<float>(amount);
    }
  }
  create->set_requestid(cu::UniqueID());
  create->mutable_createoptions()->insert(route.Options.begin(), route.Options.end());
  // Has the form ParseTraceID splits, so a route with job ID "job-7" gets "job-7" back when this
  // request is scheduled.
  create->set_traceid(route.JobID + "-trace-" + cu::UniqueID());
  fc::ScheduleInstanceReq req;
  req.CreateReq = std::move(create);
  req.SourceLevel = 1;
  req.InstanceID = instanceID;
  // Makes ScheduleInstance leave the existing route alone, and makes a failed attempt stop only
  // the runtime it started itself.
  req.WakeUp = true;
  return req;
}

}  // namespace taskweave::scheduler::localscheduler
