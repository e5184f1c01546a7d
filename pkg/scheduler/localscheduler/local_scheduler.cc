/*
 * Places instances on one node: it checks a deploy request against label affinity and free
 * resources, reserves them, asks a worker agent to start the instance, then books or drops the
 * reservation. A request refused at source level 0 goes to the domain scheduler, whose address
 * comes from registration or a notification. Periodic polls refresh the amounts, report running
 * instances and start eviction when memory runs high. several_ chooses between one worker agent
 * and a set of them. mu_ guards resources and labels, taskMu_ the background work; worker agent
 * RPCs run without mu_.
 */
#include "pkg/scheduler/localscheduler/local_scheduler.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "globalscheduler_service.grpc.pb.h"
#include "pkg/common/gofmt/forms.h"
#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/grpcconn/grpcconn.h"
#include "pkg/common/grpcutil/presets.h"
#include "pkg/common/logger/log.h"
#include "pkg/scheduler/common/noheartbeat.h"
#include "pkg/scheduler/common/pbmap.h"
#include "pkg/scheduler/common/utils.h"

namespace taskweave::scheduler::localscheduler {
namespace {

namespace logger = taskweave::common::logger;
namespace gofmt = taskweave::common::gofmt;
namespace sc = taskweave::scheduler::common;
namespace fc = taskweave::functionbus::common;
namespace view = taskweave::functionbus::proxy::workeragentview;
namespace concurrency = taskweave::common::concurrency;

constexpr std::int32_t kErrResourceNotEnough = 1002;
constexpr std::int32_t kErrInnerSystem = 3003;
constexpr int kUnregisterAfter = 15;
constexpr std::int64_t kLogEvery = 60;

// Returns a reference, so the fallback is a static string that outlives the call. The other result
// points into the request and lives no longer than its CreateReq.
const std::string& RequestIDOf(const fc::ScheduleInstanceReq& req) {
  static const std::string empty;
  return req.CreateReq ? req.CreateReq->requestid() : empty;
}

// Protobuf maps iterate in no fixed order; the sorted copy gives the same log text for the same
// request.
std::map<std::string, std::string> AffinityText(const schedule::DeployInstanceRequest& request) {
  std::map<std::string, std::string> out;
  for (const auto& [label, kind] : request.affinity()) {
    out[label] = core_service::AffinityType_Name(kind);
  }
  return out;
}

// Merges a freshly polled record into the tracked one: totals move the request-available
// amounts by their change, measured use is taken over, pre-allocations stay. A custom resource
// seen for the first time is adopted; one no longer reported keeps its entry.
void MergeResources(Resources& tracked, const Resources& fresh) {
  // With Total 100 and RequestAvailable 70, 30 are booked. A fresh Total of 120 adds 20 and gives
  // 90, so the 30 stay booked. The change must be computed before Total is overwritten, or it
  // would be zero.
  auto merge = [](sc::ResourceCapacity& t, const sc::ResourceCapacity& f) {
    t.RequestAvailable += f.Total - t.Total;
    t.Total = f.Total;
    t.ActualUsed = f.ActualUsed;
  };
  merge(tracked.CPU, fresh.CPU);
  merge(tracked.Memory, fresh.Memory);
  for (const auto& [name, cap] : fresh.CustomResources) {
    auto it = tracked.CustomResources.find(name);
    if (it == tracked.CustomResources.end()) {
      logger::GetLogger().Warnf("new custom resources: %s", name);
      tracked.CustomResources.emplace(name, cap);
    } else {
      merge(it->second, cap);
    }
  }
}

// A failed poll: every total and use drops to zero, the request-available amounts drop by the
// old totals (so the next success gives them back with the bookings intact).
void ZeroResources(Resources& tracked) {
  // Total 100 with 70 available becomes Total 0 with -30 available; when a later poll reports 100
  // again, MergeResources adds 100 and restores 70. A second failure in a row subtracts 0.
  // PreAllocated is left alone, as deploys in progress release it themselves.
  auto zero = [](sc::ResourceCapacity& t) {
    t.RequestAvailable -= t.Total;
    t.Total = 0;
    t.ActualUsed = 0;
  };
  zero(tracked.CPU);
  zero(tracked.Memory);
  for (auto& [name, cap] : tracked.CustomResources) zero(cap);
}

void Accumulate(sc::ResourceCapacity& sum, const sc::ResourceCapacity& c) {
  sum.Total += c.Total;
  sum.RequestAvailable += c.RequestAvailable;
  sum.ActualUsed += c.ActualUsed;
  sum.PreAllocated += c.PreAllocated;
}

Resources AccumulateResources(const workeragents::WorkerResources& workers) {
  Resources sum;
  for (const auto& [id, r] : workers) {
    Accumulate(sum.CPU, r.CPU);
    Accumulate(sum.Memory, r.Memory);
    // The index operator creates an empty sum when a name first turns up, so a resource offered by
    // some of the workers is summed over just those.
    for (const auto& [name, cap] : r.CustomResources) Accumulate(sum.CustomResources[name], cap);
  }
  return sum;
}

// Flattens the grouping by function into one map by instance ID, overwriting records already
// there. It removes nothing: a caller that wants to drop vanished instances passes seen and
// compares afterwards, and null skips the collecting.
void StoreInstances(const schedule::GetWorkerMetricsResponse& resp,
                    std::map<std::string, Resources>& out, std::set<std::string>* seen) {
  for (const auto& [fn, metrics] : resp.functionresources()) {
    for (const auto& [id, res] : metrics.instanceresources()) {
      out[id] = sc::GetResourcesFromWorkerPbMap(res.resources());
      if (seen) seen->insert(id);
    }
  }
}

// Gives the IDs of this answer alone, whereas InstancesResources can still hold older instances
// when GetMetrics skips its clean-up.
void StoreInstancesIDs(const schedule::GetWorkerMetricsResponse& resp, std::set<std::string>& out) {
  for (const auto& [fn, metrics] : resp.functionresources()) {
    for (const auto& [id, res] : metrics.instanceresources()) out.insert(id);
  }
}

}  // namespace

std::unique_ptr<LocalScheduler> NewScheduler(LocalSchedulerOptions options) {
  return std::make_unique<LocalScheduler>(std::move(options));
}

// The RPC clients and the no-heartbeat handler must be in place before StartPolling, since a poll
// may begin on the executor straight away and uses them. Functions left unset in the options get
// defaults here, so later code calls them without a null check.
LocalScheduler::LocalScheduler(LocalSchedulerOptions options)
    : options_(std::move(options)),
      several_(options_.scheduleConfig &&
               options_.scheduleConfig->ResourceManagementType == "etcd"),
      timers_(options_.timers ? *options_.timers : concurrency::TimerService::Default()),
      executor_(options_.executor ? *options_.executor : concurrency::ElasticExecutor::Default()) {
  logger::GetLogger().Debugf("global scheduler address is %s, hostName is %s, address is %s",
                             options_.globalSchedulerAddress, options_.hostName, options_.address);
  grpc::client::ClientSettings settings;
  settings.tls = options_.mutualTLS;
  settings.view = options_.view;
  if (!options_.newDomainSchedulerRPC) {
    options_.newDomainSchedulerRPC = [settings](const std::string& address) {
      return grpc::client::NewDomainSchedulerRPC(address, settings);
    };
  }
  // One of the two clients is set, and the methods below branch on the same flag before they use
  // its pointer.
  if (several_) {
    if (options_.newWorkerAgentRPCs) {
      workerAgentRPCs_ = options_.newWorkerAgentRPCs();
    } else {
      workeragents::WorkerAgentSetOptions o;
      o.view = options_.view;
      o.timers = &timers_;
      o.executor = &executor_;
      o.clientSettings = settings;
      workerAgentRPCs_ = workeragents::NewWorkerAgentRPCs(std::move(o));
    }
  } else {
    workerAgentRPC_ = options_.newWorkerAgentRPC ? options_.newWorkerAgentRPC()
                                                 : grpc::client::NewWorkerAgentRPC(settings);
  }
  if (!options_.handleNoHeartbeat) {
    options_.handleNoHeartbeat = [this] { sc::HandleNoHeartbeat(Records()); };
  }
  // An empty link rather than a null pointer, so that Domain() can be dereferenced before
  // registration; a null rpc inside it means that no domain scheduler is known yet.
  domain_ = std::make_shared<const DomainLink>();
  if (options_.startPolling) StartPolling();
  View().RegisterWorkerCallBack(
      [this](std::string_view event, const etcdmanager::InnerWorkerData& data) {
        WorkerAgentCallback(event, data);
      });
  if (options_.startRegistration) StartRegistration();
}

// Tasks, the ticker and the worker callback hold a raw pointer to this object, so background work
// is awaited and the callback withdrawn before the members go.
LocalScheduler::~LocalScheduler() {
  Stop();
  View().RegisterWorkerCallBack(nullptr);
}

view::WorkerAgentView& LocalScheduler::View() const {
  return options_.view ? *options_.view : view::GetWorkerView();
}

etcdmanager::WorkerRecords& LocalScheduler::Records() const {
  return options_.records ? *options_.records : etcdmanager::GetWorkerRecords();
}

// Counts the task under the same lock that checks stopped_, before the executor sees it. Once Stop
// has set the flag no further task is counted, and WaitTasks knows of those accepted earlier.
// After Stop the function is dropped silently.
void LocalScheduler::RunTask(std::function<void()> fn) {
  {
    std::lock_guard lock(taskMu_);
    if (stopped_) return;
    ++tasks_;
  }
  auto done = [this] {
    // Notifying with the lock held keeps the condition variable alive: WaitTasks cannot return,
    // and so the destructor cannot go on, until the mutex is released.
    std::lock_guard lock(taskMu_);
    --tasks_;
    taskCv_.notify_all();
  };
  if (!executor_.Submit([fn = std::move(fn), done] {
        fn();
        done();
      })) {
    // A refused submission never runs the wrapper, so the count is taken back here; otherwise
    // WaitTasks would block forever.
    done();
  }
}

void LocalScheduler::WaitTasks() {
  std::unique_lock lock(taskMu_);
  // Polls are tracked by polling_ and not by tasks_, so both must clear.
  taskCv_.wait(lock, [&] { return tasks_ == 0 && !polling_; });
}

// Returns true when the full pause has passed and false when Stop cut it short, because wait_for
// with a predicate returns the predicate's value.
bool LocalScheduler::PauseOrStop(std::chrono::nanoseconds d) {
  std::unique_lock lock(taskMu_);
  return !taskCv_.wait_for(lock, d, [&] { return stopped_; });
}

// The tick just marks and submits; the poll, which waits for RPCs, runs on the executor and leaves
// the timer free. Because polling_ is set before the submission, polls started here never overlap,
// which is what lets pullMetricsCount_ and failedPolls_ go without a lock.
void LocalScheduler::StartPolling() {
  ticker_ = timers_.Every(
      std::chrono::duration_cast<concurrency::Clock::Duration>(options_.tickInterval), [this] {
        {
          std::lock_guard lock(taskMu_);
          if (stopped_ || polling_) return;  // a slow poll delays the next tick
          polling_ = true;
        }
        auto finish = [this] {
          std::lock_guard lock(taskMu_);
          polling_ = false;
          taskCv_.notify_all();
        };
        if (!executor_.Submit([this, finish] {
              PollOnce();
              finish();
            })) {
          // Without this a refused submission would leave polling_ set, later ticks would return
          // early and Stop would hang.
          finish();
        }
      });
}

// Runs as a counted task, so the constructor does not wait for the global scheduler, while Stop
// does wait for the retries to end.
void LocalScheduler::StartRegistration() {
  RunTask([this] {
    // The pause proposed by the retry helper is ignored in favour of registerPause, and waiting
    // through PauseOrStop lets Stop cut it short.
    sc::RegisterWithRetry(
        [this]() -> taskweave::Status {
          {
            std::lock_guard lock(taskMu_);
            if (stopped_) return taskweave::Ok();  // ends the retries quietly
          }
          return Register();
        },
        options_.registerTries,
        [this](std::chrono::nanoseconds) { (void)PauseOrStop(options_.registerPause); });
  });
}

// The flag goes first, so ticks and tasks arriving from now on do nothing, and the notification
// wakes a pausing registration. Then the ticker is stopped and running work awaited. Calling this
// from a poll or from a RunTask function would deadlock, as it would wait for itself.
void LocalScheduler::Stop() {
  {
    std::lock_guard lock(taskMu_);
    stopped_ = true;
    taskCv_.notify_all();
  }
  (void)ticker_.StopSync();
  WaitTasks();
}

// ---- placement, deploy and kill ----

bool LocalScheduler::AffinityCheck(const schedule::DeployInstanceRequest& request,
                                   std::int32_t sourceLevel) const {
  logger::GetLogger().Debugf("check affinity %v with labels %v", AffinityText(request),
                             labelInfo_.instanceLabel);
  // Uses find, because the index operator would insert a zero entry and is not available in a
  // const method.
  auto count = [](const std::map<std::string, std::int32_t>& m, const std::string& label) {
    auto it = m.find(label);
    return it == m.end() ? 0 : it->second;
  };
  // Deployed instances and those still being deployed both count. Preferred kinds refuse only at
  // source level 0, where DeployInstance can forward the request. Example: for a label with
  // instanceLabel 1, preferred anti-affinity refuses at level 0 and passes at level 1, while
  // required anti-affinity refuses at both.
  for (const auto& [label, kind] : request.affinity()) {
    const std::int32_t inst = count(labelInfo_.instanceLabel, label);
    const std::int32_t pre = count(labelInfo_.preMarkLabel, label);
    const bool positive = inst > 0 || pre > 0;
    switch (static_cast<int>(kind)) {
      case sc::kPreferredAffinity:
        if (!positive && sourceLevel == 0) return false;
        break;
      case sc::kPreferredAntiAffinity:
        if (positive && sourceLevel == 0) return false;
        break;
      case sc::kRequiredAffinity:
        if (inst == 0 && pre == 0) return false;
        break;
      case sc::kRequiredAntiAffinity:
        if (positive) return false;
        break;
      // A kind without a rule here places no restriction.
      default:
        break;
    }
  }
  return true;
}

// Check and reservation share one exclusive lock, so with a single worker agent two deploys cannot
// both claim the last free amount. A refusal changes nothing. Code 0 means that the marks are set,
// and the caller must then call UpdateMetricsAfterDeploy once, or they stay.
LocalScheduler::CheckResult LocalScheduler::Scheduling(
    const schedule::DeployInstanceRequest& request, std::int32_t sourceLevel) {
  auto& log = logger::GetLogger();
  std::unique_lock lock(mu_);
  if (!AffinityCheck(request, sourceLevel)) {
    log.Warnf("this node with label %v-%v doesn't meet affinity requirements %v",
              labelInfo_.instanceLabel, labelInfo_.preMarkLabel, AffinityText(request));
    return {1, "label affinity doesn't meet affinity requirements"};
  }
  const auto fit =
      sc::IsResourceSufficient(sc::GenRequestResource(request.resourcemetadata()),
                               resourceInfo_.NodeResources, "", request.logicinstanceid());
  if (fit.code != sc::kFits) {
    const std::string nodeText = resourceInfo_.NodeResources.String();
    log.Warnf("this node with resource %s doesn't meet resource requirements %+v for instanceID %s",
              nodeText, request.resourcemetadata(), request.logicinstanceid());
    return {fit.code, fit.resource};
  }
  // With a set of worker agents each successful poll overwrites NodeResources with a new sum, so a
  // reservation made here would not last; bookings are kept for the single agent alone.
  if (!several_)
    sc::ReservePreAllocatedResource(resourceInfo_.NodeResources, request.resourcemetadata());
  // Makes the labels visible to AffinityCheck while the deploy RPC runs without the lock.
  // Otherwise two instances that exclude each other could be accepted at the same time.
  for (const auto& label : request.labels()) ++labelInfo_.preMarkLabel[label];
  return {0, {}};
}

// The caller holds mu_. Two pending deploys with one label give a count of 2; the first to finish
// leaves 1, the second reaches 0 and erases the entry, which AffinityCheck reads as zero.
void LocalScheduler::ReleasePreMarks(const schedule::DeployInstanceRequest& request) {
  for (const auto& label : request.labels()) {
    auto it = labelInfo_.preMarkLabel.find(label);
    if (it == labelInfo_.preMarkLabel.end()) continue;
    if (--it->second < 1) labelInfo_.preMarkLabel.erase(it);
  }
}

// Undoes what Scheduling reserved, whatever the outcome, and on success books it for good. Both
// happen under one lock, so no other request sees the amount as free in between.
void LocalScheduler::UpdateMetricsAfterDeploy(const schedule::DeployInstanceRequest& request,
                                              const std::string& requestID, bool success) {
  auto& log = logger::GetLogger();
  std::unique_lock lock(mu_);
  const auto& id = request.logicinstanceid();
  if (!several_) {
    sc::ReleasePreAllocatedResources(id, resourceInfo_.NodeResources, request.resourcemetadata());
  }
  ReleasePreMarks(request);
  if (success) {
    log.Infof("succeed to deploy a instance: %s, requestID: %s, nodeResources %v", id, requestID,
              resourceInfo_.NodeResources.String());
    if (!several_) {
      sc::DecreaseAvailableRequestResource(id, resourceInfo_.NodeResources,
                                           request.resourcemetadata());
    }
    // KillInstance gives resources and labels back just for IDs in this set.
    instanceMap_.insert(id);
    for (const auto& label : request.labels()) ++labelInfo_.instanceLabel[label];
  }
  log.Debugf("after update info, resource %s, labels %v", resourceInfo_.NodeResources.String(),
             labelInfo_.instanceLabel);
}

// The response is present when a worker agent deployed the instance. The third value of the
// extended part tells whether an agent was asked: false for a forwarded or refused request, true
// after an attempt, failed or not. The RPC runs between Scheduling and UpdateMetricsAfterDeploy
// with mu_ free, so a slow agent blocks neither polls nor other deploys.
std::pair<std::optional<schedule::DeployInstanceResponse>, DeployRespExtendedParam>
LocalScheduler::DeployInstance(const schedule::DeployInstanceRequest& request,
                               const fc::ScheduleInstanceReq& req) {
  const std::string& requestID = RequestIDOf(req);
  const auto check = Scheduling(request, req.SourceLevel);
  if (check.code != 0) {
    // A refusal at another level goes back as an error and is not passed on from here.
    if (req.SourceLevel == 0) {
      const auto answer = ForwardScheduleToDomainScheduler(request, req);
      return {
          std::nullopt,
          {static_cast<std::int32_t>(answer.code()), answer.message(), false, answer.deployid()}};
    }
    return {std::nullopt,
            {kErrResourceNotEnough,
             gofmt::Sprintf("%s resource is not enough, nodeID: %s, requestID: %s", check.reason,
                            options_.hostName, requestID),
             false,
             {}}};
  }
  taskweave::Result<schedule::DeployInstanceResponse> resp =
      several_ ? workerAgentRPCs_->DeployInstance(request)
               : workerAgentRPC_->DeployInstance(request);
  if (!resp) {
    logger::GetLogger().Errorf("failed to deploy instance: %s, requestID: %s, err: %s",
                               request.logicinstanceid(), requestID, resp.error());
  }
  // Runs before the failure return, so a failed deploy releases its reservation and pre-marks too.
  UpdateMetricsAfterDeploy(request, requestID, resp.has_value());
  if (!resp) {
    return {std::nullopt,
            {kErrInnerSystem, resp.error().Text() + ", nodeID:" + options_.hostName, true, {}}};
  }
  return {std::move(*resp), {0, {}, true, {}}};
}

// Hands out a shared snapshot: a call in progress keeps its link and client alive even if
// SetDomainScheduler swaps in a new one.
std::shared_ptr<const LocalScheduler::DomainLink> LocalScheduler::Domain() const {
  std::lock_guard lock(domainMu_);
  return domain_;
}

// The link is complete before it is published and const afterwards, so the lock need cover no more
// than the pointer. The client is created outside it.
void LocalScheduler::SetDomainScheduler(const std::string& address) {
  auto link = std::make_shared<DomainLink>();
  link->leaderAddress = address;
  link->rpc = options_.newDomainSchedulerRPC(address);
  std::lock_guard lock(domainMu_);
  domain_ = std::move(link);
}

std::string LocalScheduler::LeaderAddress() const { return Domain()->leaderAddress; }
bool LocalScheduler::HasDomainScheduler() const { return Domain()->rpc != nullptr; }

::scheduler::ForwardScheduleResponse LocalScheduler::ForwardScheduleToDomainScheduler(
    const schedule::DeployInstanceRequest& request, const fc::ScheduleInstanceReq& req) {
  auto& log = logger::GetLogger();
  const std::string& requestID = RequestIDOf(req);
  ::scheduler::ForwardScheduleResponse answer;
  // One snapshot serves both the null check and the call, so a swap in between cannot matter.
  const auto domain = Domain();
  if (!domain->rpc) {
    log.Warnf("domain scheduler RPC is nil");
    answer.set_code(static_cast<::common::ErrorCode>(kErrInnerSystem));
    answer.set_message(gofmt::Sprintf("domain scheduler RPC is nil, requestID:%s, nodeID: %s",
                                      requestID, options_.hostName));
    return answer;
  }
  ::scheduler::ForwardScheduleRequest forward;
  if (req.CreateReq) *forward.mutable_createreq() = *req.CreateReq;
  forward.set_sourcelevel(0);
  forward.set_instanceid(request.logicinstanceid());
  // PullMetrics takes mu_ itself, so this method must be called without it; DeployInstance gets
  // here after Scheduling has released the lock.
  if (auto metrics = PullMetrics({})) {
    *forward.mutable_confirmedmetrics() = metrics->metrics();
    forward.set_sourcename(options_.hostName);
  }
  forward.set_wakeup(false);
  answer = domain->rpc->ForwardSchedule(forward);
  log.Infof(
      "forward schedule to deploy instance, instanceID: %s, requestID: %s, code: %d,message:%s",
      request.logicinstanceid(), requestID, static_cast<int>(answer.code()), answer.message());
  return answer;
}

taskweave::Result<schedule::KillInstanceResponse> LocalScheduler::KillInstance(
    const std::string& instanceID, const schedule::KillInstanceRequest& request) {
  auto& log = logger::GetLogger();
  auto resp = several_ ? workerAgentRPCs_->KillInstance(instanceID, &request)
                       : workerAgentRPC_->KillInstance(request);
  if (!resp) {
    log.Warnf("failed to kill instance %s runtimeID %s, err: %s", instanceID, request.runtimeid(),
              resp.error());
  }
  std::unique_lock lock(mu_);
  // The erase succeeds for the first kill of an instance counted here and not for a repeat or an
  // unknown ID, so the booking is given back once per instance.
  if (instanceMap_.erase(instanceID) > 0) {
    if (!several_) {
      sc::ReleaseRequestResources(instanceID, resourceInfo_.NodeResources,
                                  request.resourcemetadata());
    }
    // Only instances this scheduler counted lower the counts, so they never drift below zero.
    for (const auto& label : request.labels()) --labelInfo_.instanceLabel[label];
  } else {
    log.Warnf("instance %s is not exited and no need to release resources", instanceID);
  }
  return resp;
}

// Picks instances in the order given until their measured memory covers the request. For 500 and
// three instances of 200 the sums are 200, 400 and 600, so three are returned. With two the sum
// ends at 400, both reservations are undone and the result is nullopt. The lock is held
// throughout, so concurrent calls cannot pick the same instance.
std::optional<std::vector<std::string>> LocalScheduler::ReserveSleepingInstance(
    const std::vector<std::string>& instanceIDs, float memory) {
  auto& log = logger::GetLogger();
  std::unique_lock lock(mu_);
  std::vector<std::string> reserved;
  float sum = 0;
  for (const auto& id : instanceIDs) {
    auto it = resourceInfo_.InstancesResources.find(id);
    // An unknown instance has no measured use to count, and a reserved one already counts towards
    // an earlier call.
    if (it == resourceInfo_.InstancesResources.end() ||
        resourceInfo_.ReserveSleepingInstances.count(id) > 0) {
      continue;
    }
    resourceInfo_.ReserveSleepingInstances.emplace(id, it->second);
    reserved.push_back(id);
    sum += it->second.Memory.ActualUsed;
    if (sum >= memory) {
      log.Infof(
          "there are enough resource to evict, evict memory is: %f, idle instance memory is: %f",
          memory, sum);
      return reserved;
    }
  }
  // Takes back this call's reservations alone; the skipped ones belong to other calls.
  for (const auto& id : reserved) resourceInfo_.ReserveSleepingInstances.erase(id);
  log.Warnf(
      "there are not enough idle instances to evict, evict memory is: %f, idle instance "
      "memory is: %f",
      memory, sum);
  return std::nullopt;
}

// Polls do not clear reservations, so each ID returned by ReserveSleepingInstance stays out of
// later picks until it is released here. An ID without a reservation is ignored.
void LocalScheduler::ReleaseSleepingInstance(const std::string& instanceID) {
  std::unique_lock lock(mu_);
  resourceInfo_.ReserveSleepingInstances.erase(instanceID);
}

taskweave::Result<std::string> LocalScheduler::QueryRuntimeException(const std::string& runtimeID) {
  schedule::QueryExceptionRequest request;
  request.set_runtimeid(runtimeID);
  auto resp = several_ ? workerAgentRPCs_->QueryRuntimeException(request)
                       : workerAgentRPC_->QueryRuntimeException(request);
  if (!resp) {
    logger::GetLogger().Warnf("failed to query runtimeID %s exception, err: %s", runtimeID,
                              resp.error());
    return taskweave::Fail(resp.error());
  }
  return resp->body();
}

// Callbacks are copied out under evictMu_ and called without it, so one that registers another
// does not deadlock.
void LocalScheduler::RegisterEvictFunc(EvictInstance evict) {
  std::lock_guard lock(evictMu_);
  evictInstance_ = std::move(evict);
}

void LocalScheduler::RegisterAgentInstancesFunc(AgentInstances fn) {
  std::lock_guard lock(evictMu_);
  agentInstances_ = std::move(fn);
}

::scheduler::RegisterWorkerResponse LocalScheduler::RegisterWorker(
    const ::scheduler::RegisterWorkerRequest& request) {
  etcdmanager::InnerWorkerData data;
  data.IP = request.ip();
  data.Port = request.port();
  data.NodeIP = request.nodeip();
  data.NodeID = request.nodeid();
  data.P2pPort = request.p2pport();
  data.NodeName = request.nodename();
  data.WorkerAgentID = request.workeragentid();
  data.AllocatableCPU = request.allocatablecpu();
  data.AllocatableMemory = request.allocatablememory();
  data.AllocatableCustomResource.emplace(request.allocatablecustomresource().begin(),
                                         request.allocatablecustomresource().end());
  ::scheduler::RegisterWorkerResponse resp;
  // On success the response goes back as built, with protobuf's default code of 0.
  if (auto st = Records().RegisterWorkerData(data); !st) {
    logger::GetLogger().Errorf("failed to register worker data to etcd, error: %s", st.error());
    resp.set_code(static_cast<::common::ErrorCode>(kErrInnerSystem));
    resp.set_message(st.error().Text() + ", nodeID:" + options_.hostName);
  }
  return resp;
}

// The caller gets no result, so a failure shows in the log alone.
void LocalScheduler::UnregisterWorker(const ::scheduler::UnregisterWorkerRequest& request) {
  if (auto st = Records().UnregisterWorkerData(request.workeragentid()); !st) {
    logger::GetLogger().Errorf(
        "failed to unregister worker data from etcd, workerID: %s, error: %s",
        request.workeragentid(), st.error());
  }
}

// The constructor registers this with the worker view. For a set of agents a deletion closes the
// one named by its ID; the single agent takes its new IP and port straight from the event.
void LocalScheduler::WorkerAgentCallback(std::string_view event,
                                         const etcdmanager::InnerWorkerData& data) {
  if (event == view::kWorkerAgentDel) {
    if (several_) {
      workerAgentRPCs_->Close(data.WorkerAgentID);
    } else {
      workerAgentRPC_->Close();
    }
  } else if (event == view::kWorkerAgentUpd) {
    if (several_) {
      workerAgentRPCs_->UpdateAddress();
    } else {
      workerAgentRPC_->UpdateAddress({data.IP, data.Port});
    }
  } else {
    logger::GetLogger().Warnf("unknown event type:%s", event);
  }
}

// ---- polling, metrics and registration ----

void LocalScheduler::PollOnce() {
  if (several_) {
    GetMetricsFromWorkerAgents();
  } else {
    GetMetrics();
  }
}

// pullMetricsCount_ counts good polls since the last failure, while everPolled_ stays true after
// the first one. They differ after an outage: the amounts are merged at once, but vanished
// instances are dropped and eviction is considered only from the second good poll on.
void LocalScheduler::GetMetrics() {
  auto& log = logger::GetLogger();
  auto resp = workerAgentRPC_->GetMetrics({});
  if (!resp) {
    // Logs the first failure of an outage; the next good poll sets the flag again.
    if (printPullingMetricsErrorLog_) {
      log.Errorf("failed to get metrics, error: %s", resp.error());
      printPullingMetricsErrorLog_ = false;
    }
    // The count climbs to 15, where the handler runs, then to 16, where it stops. So the handler
    // runs once, at the 15th failure since the last good poll, however long the outage lasts.
    if (failedPolls_ <= kUnregisterAfter) {
      if (++failedPolls_ == kUnregisterAfter) options_.handleNoHeartbeat();
    }
    {
      std::unique_lock lock(mu_);
      if (everPolled_) {
        ZeroResources(resourceInfo_.NodeResources);
      } else {
        // Before the first good poll there are no polled totals to restore later, so the record is
        // cleared.
        resourceInfo_.NodeResources = Resources{};
      }
    }
    pullMetricsCount_ = 0;
    return;
  }
  // An answer without system resources changes neither the amounts nor the failure count.
  if (!resp->has_systemresources()) return;
  const Resources fresh = sc::GetResourcesFromWorkerPbMap(resp->systemresources().resources());
  std::string nodeText;
  bool later = false;
  {
    std::unique_lock lock(mu_);
    if (!everPolled_) {
      resourceInfo_.NodeResources = fresh;
      StoreInstances(*resp, resourceInfo_.InstancesResources, nullptr);
      everPolled_ = true;
    } else {
      MergeResources(resourceInfo_.NodeResources, fresh);
      std::set<std::string> seen;
      StoreInstances(*resp, resourceInfo_.InstancesResources, &seen);
      if (pullMetricsCount_ > 0) {
        // Drops instances that this answer no longer lists; erase returns the next iterator, which
        // keeps the loop valid.
        for (auto it = resourceInfo_.InstancesResources.begin();
             it != resourceInfo_.InstancesResources.end();) {
          it = seen.count(it->first) ? std::next(it) : resourceInfo_.InstancesResources.erase(it);
        }
        later = true;
      }
    }
    nodeText = resourceInfo_.NodeResources.String();
  }
  if (View().GetAllLocalWorkerAddresses().size() != 1) View().DeleteUselessWorkerAddr();
  // Logs when the count is 0, 60, 120 and so on, and on the first good poll after a logged
  // failure.
  if (pullMetricsCount_ % kLogEvery == 0 || !printPullingMetricsErrorLog_) {
    log.Infof("now NodeResources: %s", nodeText);
  }
  failedPolls_ = 0;
  ++pullMetricsCount_;
  printPullingMetricsErrorLog_ = true;
  AgentInstances report;
  {
    std::lock_guard lock(evictMu_);
    report = agentInstances_;
  }
  if (report) {
    std::set<std::string> running;
    StoreInstancesIDs(*resp, running);
    report(running);
  }
  if (later && options_.scheduleConfig && options_.scheduleConfig->Policy == 1) {
    TriggerEviction(fresh.Memory.ActualUsed, fresh.Memory.Total);
  }
}

// Replaces the node amounts with the sum over the workers instead of merging. An empty result
// leaves what is held as it was. The count is not reset in this mode, so just the very first good
// poll skips clean-up and eviction.
void LocalScheduler::GetMetricsFromWorkerAgents() {
  auto [workers, instances] = workerAgentRPCs_->GetMetrics();
  if (workers.empty()) {
    // When addresses are known but no worker answered, clearing the flag makes the next good poll
    // log the resources at once.
    if (printPullingMetricsErrorLog_ && !View().GetAllLocalWorkerAddresses().empty()) {
      printPullingMetricsErrorLog_ = false;
    }
    return;
  }
  const Resources total = AccumulateResources(workers);
  const bool first = pullMetricsCount_ == 0;
  std::string nodeText;
  {
    std::unique_lock lock(mu_);
    resourceInfo_.NodeResources = total;
    std::set<std::string> seen;
    for (const auto& [worker, m] : instances) {
      for (const auto& [id, r] : m) {
        resourceInfo_.InstancesResources[id] = r;
        seen.insert(id);
      }
    }
    if (!first) {
      for (auto it = resourceInfo_.InstancesResources.begin();
           it != resourceInfo_.InstancesResources.end();) {
        it = seen.count(it->first) ? std::next(it) : resourceInfo_.InstancesResources.erase(it);
      }
    }
    nodeText = resourceInfo_.NodeResources.String();
  }
  if (pullMetricsCount_ % kLogEvery == 0 || !printPullingMetricsErrorLog_) {
    logger::GetLogger().Infof("now NodeResources: %s", nodeText);
  }
  ++pullMetricsCount_;
  printPullingMetricsErrorLog_ = true;
  if (!first) TriggerEviction(total.Memory.ActualUsed, total.Memory.Total);
}

// Asks for the excess over the limit. With total 1000, use 900 and threshold 0.8 the limit is 800
// and the amount about 100; a use of exactly 800 starts nothing. A missing or non-positive
// threshold counts as 0.8.
void LocalScheduler::TriggerEviction(float actualUsed, float total) {
  float threshold = options_.scheduleConfig ? options_.scheduleConfig->SleepingMemoryThreshold : 0;
  if (threshold <= 0) threshold = 0.8f;
  const float limit = total * threshold;
  if (!(actualUsed > limit)) return;
  EvictInstance evict;
  {
    std::lock_guard lock(evictMu_);
    evict = evictInstance_;
  }
  if (!evict) return;
  // As a counted task the eviction does not hold up the poll, Stop waits for it, and none starts
  // after Stop.
  RunTask([evict = std::move(evict), amount = actualUsed - limit] { (void)evict(amount); });
}

taskweave::Result<::scheduler::PullMetricsResponse> LocalScheduler::PullMetrics(
    const ::scheduler::PullMetricsRequest&) {
  ::scheduler::PullMetricsResponse resp;
  auto* metrics = resp.mutable_metrics();
  std::shared_lock lock(mu_);
  *metrics->mutable_resources() = sc::ResourcesToPbMap(resourceInfo_.NodeResources);
  auto& labels = *metrics->mutable_labelmap();
  // The result tells presence, not numbers: a label deployed three times, or just pre-marked,
  // comes out as 1. The test on n drops labels that KillInstance has lowered to zero but left in
  // the map.
  for (const auto* m : {&labelInfo_.instanceLabel, &labelInfo_.preMarkLabel}) {
    for (const auto& [label, n] : *m) {
      if (n > 0) labels[label] = 1;
    }
  }
  metrics->set_managednodenumber(1);
  return resp;
}

taskweave::Result<::scheduler::NotifyLocalSchedulerResponse> LocalScheduler::NotifyLocalScheduler(
    const ::scheduler::NotifyLocalSchedulerRequest& request) {
  // Calls already running finish on the old link.
  SetDomainScheduler(request.address());
  return ::scheduler::NotifyLocalSchedulerResponse{};
}

// Each failed step returns its error, so the retry loop can try again; success makes the returned
// leader the domain scheduler.
taskweave::Status LocalScheduler::Register() {
  auto& log = logger::GetLogger();
  const auto timeout = options_.registerTimeout;
  log.Infof("start to register global scheduler address %s timeout %s",
            options_.globalSchedulerAddress, timeout);
  // Taken before the dial, so dial and call share one timeout: with 5 s and a dial of 2 s, the
  // call has 3 s left.
  const auto deadline = std::chrono::system_clock::now() + timeout;
  taskweave::common::grpcconn::DialOption security;
  if (options_.mutualTLS && options_.mutualTLS->TLSEnable) {
    auto opt = taskweave::common::grpcconn::BuildSecurityDialOption(*options_.mutualTLS);
    if (!opt) {
      log.Errorf("failed to dial global scheduler address %s, error: %s",
                 options_.globalSchedulerAddress, opt.error());
      return taskweave::Fail(opt.error());
    }
    security = std::move(*opt);
  }
  ::grpc::ChannelArguments args;
  taskweave::common::grpcutil::ApplyRegisterRetry(args);
  security.ApplyTo(args);
  auto creds = security.credentials ? security.credentials : ::grpc::InsecureChannelCredentials();
  auto channel = taskweave::common::grpcutil::DialBlocking(
      options_.globalSchedulerAddress, creds, args,
      std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
  if (!channel) {
    log.Errorf("failed to dial global scheduler address %s, error: %s",
               options_.globalSchedulerAddress, channel.error());
    return taskweave::Fail(channel.error());
  }
  auto stub = ::scheduler::GlobalSchedulerService::NewStub(*channel);
  ::grpc::ClientContext context;
  // Without a deadline a gRPC call may wait indefinitely, and Stop with it, since registration is
  // a counted task.
  context.set_deadline(deadline);
  ::scheduler::RegisterLocalSchedulerRequest request;
  request.set_hostname(options_.hostName);
  request.set_address(options_.address);
  ::scheduler::RegisterLocalSchedulerResponse response;
  const auto status = stub->RegisterLocalScheduler(&context, request, &response);
  if (!status.ok()) {
    const std::string err =
        gofmt::GrpcErrorText(static_cast<int>(status.error_code()), status.error_message());
    log.Errorf("failed to register global scheduler, error: %s", err);
    return taskweave::Fail(err);
  }
  log.Infof("succeed to register global scheduler, leader address %s", response.leaderaddress());
  SetDomainScheduler(response.leaderaddress());
  return taskweave::Ok();
}

// Returns a copy made under the lock, so the caller can read it while polls go on; later changes
// do not show in it.
ResourceInfo LocalScheduler::GetResourceInfo() const {
  std::shared_lock lock(mu_);
  return resourceInfo_;
}

Label LocalScheduler::GetLabel() const {
  std::shared_lock lock(mu_);
  return labelInfo_;
}

std::set<std::string> LocalScheduler::InstanceMap() const {
  std::shared_lock lock(mu_);
  return instanceMap_;
}

}  // namespace taskweave::scheduler::localscheduler
