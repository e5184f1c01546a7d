/*
 * Spreads instances over the worker agents of this node and keeps the books on what each agent has
 * left. Polling brings the set of clients in line with the view and merges measured capacity into
 * the tracked resources; deploys choose an agent from those figures, reserve on it, call it and
 * then book the result. The runtime-to-worker map written by a successful deploy is what later
 * kills and exception queries use to find their client. mutex_ guards the maps and is released
 * around calls to agents, so entries are looked up again afterwards. pollMutex_ covers only the
 * starting and stopping of polls.
 */
#include "pkg/scheduler/localscheduler/workeragents/workeragents.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/logger/log.h"
#include "pkg/scheduler/common/pbmap.h"
#include "pkg/scheduler/localscheduler/etcdmanager/etcdmanager.h"

namespace taskweave::scheduler::localscheduler::workeragents {
namespace {

namespace logger = taskweave::common::logger;
namespace gofmt = taskweave::common::gofmt;
namespace sc = taskweave::scheduler::common;
namespace view = taskweave::functionbus::proxy::workeragentview;

// Failed and out-of-range draws both count towards this limit, after which the selection gives up.
constexpr int kMaxDraws = 10;
constexpr int kUnregisterAfter = 15;
// One above kUnregisterAfter, so that the failure counter can move past the value that triggers
// unregistering and then rest there.
constexpr int kFailedPollCap = 16;
constexpr std::int64_t kLogEvery = 60;

// Uniform in [0, k) from the cryptographic source (rejection sampling, no modulo bias).
taskweave::Result<std::int64_t> CryptoRandom(std::int64_t k) {
  if (k <= 0) return taskweave::Fail("invalid argument to Int");
  const std::uint64_t n = static_cast<std::uint64_t>(k);
  // The largest multiple of n that fits. The values below it split evenly into n remainders, and
  // anything at or above it is drawn again. For k = 3 the limit is 2^64 - 1, itself a multiple of
  // 3, so only the topmost value is rejected.
  const std::uint64_t limit =
      std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % n;
  while (true) {
    std::uint64_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
      return taskweave::Fail("crypto/rand: failed to read random data");
    }
    if (v < limit) return static_cast<std::int64_t>(v % n);
  }
}

// Free here means not measured as used and not held for a deploy in flight. It is used for ranking
// alone and does not look at RequestAvailable.
float FreeCPU(const Resources& r) { return r.CPU.Total - r.CPU.ActualUsed - r.CPU.PreAllocated; }
float FreeMemory(const Resources& r) {
  return r.Memory.Total - r.Memory.ActualUsed - r.Memory.PreAllocated;
}

// More free CPU first; on equal free CPU more free memory first.
bool IsResourceGreaterThan(const Resources& a, const Resources& b) {
  const float ac = FreeCPU(a), bc = FreeCPU(b);
  // CPU decides even when memory differs widely: 500 CPU with 100 memory ranks above 400 CPU with
  // 900 memory. Two equal agents give false in both directions, as a sort comparison must.
  if (ac != bc) return ac > bc;
  return FreeMemory(a) > FreeMemory(b);
}

// How many of the best candidates a draw may pick: at least 2, about 30 %, never more than
// there are (so that one fitting agent is always chosen).
std::int64_t TopK(std::size_t n) {
  // With 7 candidates 0.3 * 7 = 2.1 rounds up to 3; with 4 it gives 2; with 1 the minimum of 2 is
  // cut back to 1 below. The result is 0 only for n = 0, which SelectWorker has ruled out before
  // calling.
  const auto k =
      std::max<std::int64_t>(2, static_cast<std::int64_t>(std::ceil(0.3 * static_cast<double>(n))));
  return std::min<std::int64_t>(static_cast<std::int64_t>(n), k);
}

}  // namespace

bool IsResourceManagementTypeETCD(const functionbus::common::Configs& configs) {
  // A configuration without a Schedule section counts as not etcd.
  return configs.Schedule && configs.Schedule->ResourceManagementType == "etcd";
}

// Fills in whatever the caller left unset, so the other methods can use these hooks without
// checking them. Starting the polls has to come last, since a tick may use the executor and the
// client factory at once.
WorkerAgentClients::WorkerAgentClients(WorkerAgentSetOptions options)
    : options_(std::move(options)) {
  if (!options_.random) options_.random = CryptoRandom;
  if (!options_.newClient) {
    // The settings are copied into the lambda, so it does not depend on options_ staying where it
    // is.
    options_.newClient = [settings = options_.clientSettings](const std::string& ip,
                                                              const std::string& port) {
      return client::NewWorkerAgentRPCWithAddr(ip, port, settings);
    };
  }
  if (!options_.unRegister) {
    options_.unRegister = [](const std::string& id) {
      return etcdmanager::GetWorkerRecords().UnRegister(id);
    };
  }
  if (!options_.executor) {
    ownExecutor_ = std::make_unique<taskweave::common::concurrency::ElasticExecutor>(
        taskweave::common::concurrency::ElasticExecutor::Options{.maxThreads = 1, .shards = 1});
    options_.executor = ownExecutor_.get();
  }
  if (options_.startPolling) Start();
}

WorkerAgentClients::~WorkerAgentClients() {
  // Stop waits for a running poll, and that poll may be on ownExecutor_, so the executor is
  // stopped only afterwards. An executor supplied by the caller is left running.
  Stop();
  if (ownExecutor_) ownExecutor_->Stop();
}

view::WorkerAgentView& WorkerAgentClients::View() const {
  return options_.view ? *options_.view : view::GetWorkerView();
}

void WorkerAgentClients::Start() {
  auto& timers =
      options_.timers ? *options_.timers : taskweave::common::concurrency::TimerService::Default();
  {
    std::lock_guard lock(pollMutex_);
    // Allows ticks again, so the polls can be restarted after a Stop.
    stopped_ = false;
  }
  ticker_ =
      timers.Every(std::chrono::duration_cast<taskweave::common::concurrency::Clock::Duration>(
                       options_.tickInterval),
                   [this] {
                     {
                       std::lock_guard lock(pollMutex_);
                       // The order of the two tests matters. If polling_ were set before stopped_
                       // was seen, the early return would leave it true with no poll to clear it,
                       // and Stop would wait forever.
                       if (stopped_ || polling_.exchange(true))
                         return;  // a slow poll delays the next
                     }
                     auto finish = [this] {
                       // Clearing the flag and notifying under pollMutex_ means Stop cannot miss
                       // the wake-up, nor return and let the object be destroyed while notify_all
                       // is still using it.
                       std::lock_guard lock(pollMutex_);
                       polling_ = false;
                       pollDone_.notify_all();
                     };
                     // The timer callback only hands the work over, so slow agents do not hold up
                     // the timer. If the executor refuses the task, finish has to run here, or
                     // polling_ would stay set and block all later ticks.
                     if (!options_.executor->Submit([this, finish] {
                           PollOnce();
                           finish();
                         })) {
                       finish();
                     }
                   });
}

void WorkerAgentClients::Stop() {
  {
    // Set first so that no tick can begin a new poll. The lock is dropped before the ticker is
    // stopped, because the tick callback takes the same mutex.
    std::lock_guard lock(pollMutex_);
    stopped_ = true;
  }
  (void)ticker_.StopSync();
  std::unique_lock lock(pollMutex_);
  // A poll already handed to the executor uses this object, so it must have finished before Stop
  // returns.
  pollDone_.wait(lock, [&] { return !polling_.load(); });
}

std::optional<WorkerAgentClients::Candidate> WorkerAgentClients::SelectWorker(
    const std::string& instanceID, const schedule::ResourceMetaData& meta) {
  auto& log = logger::GetLogger();
  log.Infof("start to select worker using Top k random policy");
  const auto request = sc::GenRequestResource(meta);
  // Held to the end, draws included, so the candidates all come from one state of the maps. A
  // custom random function must therefore not call back into this object.
  std::unique_lock lock(mutex_);
  std::vector<Candidate> candidates;
  for (const auto& [id, res] : workerResources_) {
    auto c = workerMap_.find(id);
    // Resources without a client are passed over, since there would be nobody to send the deploy
    // to.
    if (c == workerMap_.end()) continue;
    if (sc::IsResourceSufficient(request, res, "", instanceID).code != sc::kFits) continue;
    candidates.push_back({res, c->second, id});
  }
  if (candidates.empty()) {
    log.Warnf("no suitable worker for instance: %s on this node, require resource: %+v", instanceID,
              meta);
    return std::nullopt;
  }
  // Best first, so that the indexes 0 to k - 1 are the top candidates. Being stable, the sort
  // leaves equal agents in the order in which the map gave them.
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    return IsResourceGreaterThan(a.resources, b.resources);
  });
  const std::int64_t n = static_cast<std::int64_t>(candidates.size());
  const std::int64_t k = TopK(candidates.size());
  // Drawing among the best few, not always taking the first, spreads deploys that arrive between
  // two polls, when the measured figures have not yet changed. With 7 candidates one of the first
  // 3 is picked.
  for (int draw = 0; draw < kMaxDraws; ++draw) {
    auto r = options_.random(k);
    if (!r) {
      log.Warnf("failed to get random number, try again, err: %s", r.error());
      continue;
    }
    if (*r >= 0 && *r < n) return std::move(candidates[static_cast<std::size_t>(*r)]);
    log.Warnf("targetNum: %d doesn't meet the need of [0, %d)", *r, k);
  }
  log.Warnf("failed to get suitable targetNum");
  return std::nullopt;
}

taskweave::Result<schedule::DeployInstanceResponse> WorkerAgentClients::DeployInstance(
    const schedule::DeployInstanceRequest& request, const Options& opts) {
  auto& log = logger::GetLogger();
  const std::string& instanceID = request.logicinstanceid();
  const auto& meta = request.resourcemetadata();
  // An agent is chosen once. If its deploy fails, the error goes back to the caller and no other
  // agent is tried.
  auto chosen = SelectWorker(instanceID, meta);
  if (!chosen) {
    return taskweave::Fail(
        gofmt::Sprintf("failed to select suitable worker for instance: %s", instanceID));
  }
  {
    std::unique_lock lock(mutex_);
    // Holds the amount while the call is in flight, which lowers this agent's rank for other
    // deploys. It is looked up by ID because a Close or a map update may have removed the worker
    // since the selection.
    if (auto it = workerResources_.find(chosen->workerID); it != workerResources_.end()) {
      sc::ReservePreAllocatedResource(it->second, meta);
    }
  }
  auto resp = chosen->client->DeployInstance(request, opts);
  {
    std::unique_lock lock(mutex_);
    // The hold is taken back on success and failure alike, before the result is examined;
    // otherwise a failed deploy would keep capacity blocked.
    if (auto it = workerResources_.find(chosen->workerID); it != workerResources_.end()) {
      sc::ReleasePreAllocatedResources(instanceID, it->second, meta);
    }
  }
  if (!resp) {
    log.Errorf("failed to deploy instance: %s, err: %s", instanceID, resp.error());
    return resp;
  }
  std::string resources;
  {
    std::unique_lock lock(mutex_);
    if (auto it = workerResources_.find(chosen->workerID); it != workerResources_.end()) {
      // Only a successful deploy is booked against the available amount. KillInstance gives it
      // back through ReleaseRequestResources, so both have to work on the same worker entry.
      sc::DecreaseAvailableRequestResource(instanceID, it->second, meta);
      resources = it->second.String();
    }
    // Written even if the worker's resources are gone by now. The key is the runtime ID from the
    // response, not the instance ID, and later calls for this runtime fail without it.
    runtimeWorkerMap_[resp->runtimeid()] = chosen->workerID;
  }
  log.Infof("succeed to deploy a instance: %s, workerResources %v", instanceID, resources);
  View().SetInstanceWorkerMap(instanceID, chosen->workerID);
  return resp;
}

taskweave::Result<schedule::KillInstanceResponse> WorkerAgentClients::KillInstance(
    const std::string& instanceID, const schedule::KillInstanceRequest* request,
    const Options& opts) {
  // The request is a pointer and may be null, so this test must come before the first access to
  // it.
  if (request == nullptr) return taskweave::Fail("KillInstance request is nil");
  std::string workerID;
  ClientPtr client;
  {
    std::shared_lock lock(mutex_);
    auto w = runtimeWorkerMap_.find(request->runtimeid());
    if (w == runtimeWorkerMap_.end()) {
      return taskweave::Fail(
          gofmt::Sprintf("failed to get workerID by runtimeID: %s", request->runtimeid()));
    }
    workerID = w->second;
    auto c = workerMap_.find(workerID);
    if (c == workerMap_.end()) {
      return taskweave::Fail(
          gofmt::Sprintf("failed to get workerClient by workerID: %s", workerID));
    }
    // The client is copied out so that the call can run without mutex_, leaving deploys and polls
    // free to go on while the agent answers.
    client = c->second;
  }
  auto resp = client->KillInstance(*request, opts);
  {
    // This runs whether or not the agent's call succeeded; the caller learns the outcome from
    // resp, which is returned unchanged.
    std::unique_lock lock(mutex_);
    if (auto it = workerResources_.find(workerID); it != workerResources_.end()) {
      sc::ReleaseRequestResources(instanceID, it->second, request->resourcemetadata());
    }
    runtimeWorkerMap_.erase(request->runtimeid());
    if (auto it = instancesResources_.find(workerID); it != instancesResources_.end()) {
      if (auto ins = it->second.find(instanceID); ins != it->second.end()) {
        // The killed instance's last measured use leaves its worker now, not at the next poll:
        // a placement meanwhile would be refused for the use of an instance that is gone.
        if (auto w = workerResources_.find(workerID); w != workerResources_.end()) {
          // Floored at zero, because the worker's and the instance's figures are measured
          // separately: 100 used less 120 gone gives 0, not -20. The next successful poll
          // overwrites the value with a measured one.
          auto drop = [](float& used, float gone) { used = std::max(0.0f, used - gone); };
          drop(w->second.CPU.ActualUsed, ins->second.CPU.ActualUsed);
          drop(w->second.Memory.ActualUsed, ins->second.Memory.ActualUsed);
        }
        // Removing the record also keeps a second kill from subtracting the same use again.
        it->second.erase(ins);
      }
    }
  }
  View().DelInstanceWorkerMap(instanceID);
  return resp;
}

taskweave::Result<schedule::Exception> WorkerAgentClients::QueryRuntimeException(
    const schedule::QueryExceptionRequest& request, const Options& opts) {
  ClientPtr client;
  {
    // Two lookups that fail differently: an unknown runtime was never deployed through this object
    // or has been killed, while a known runtime without a client belongs to a worker that has
    // since been removed.
    std::shared_lock lock(mutex_);
    auto w = runtimeWorkerMap_.find(request.runtimeid());
    if (w == runtimeWorkerMap_.end()) {
      return taskweave::Fail(
          gofmt::Sprintf("failed to find runtime(runtimeID: %s)", request.runtimeid()));
    }
    auto c = workerMap_.find(w->second);
    if (c == workerMap_.end()) {
      return taskweave::Fail(
          gofmt::Sprintf("failed to find worker client, workerID: %s", w->second));
    }
    client = c->second;
  }
  return client->QueryRuntimeException(request, opts);
}

std::pair<WorkerResources, InstancesResources> WorkerAgentClients::GetMetrics() {
  // Both maps are copied under one lock, so they match each other and the caller can read them
  // without locking.
  std::shared_lock lock(mutex_);
  return {workerResources_, instancesResources_};
}

void WorkerAgentClients::Close(const std::string& workerID) {
  ClientPtr client;
  {
    std::shared_lock lock(mutex_);
    auto it = workerMap_.find(workerID);
    if (it == workerMap_.end()) {
      lock.unlock();
      logger::GetLogger().Errorf("failed to find worker client, workerID: %s", workerID);
      return;
    }
    client = it->second;
  }
  // Called without the lock, since closing may take time. The maps are changed only afterwards,
  // under the exclusive lock, and erasing an ID that another thread has already removed does no
  // harm.
  client->Close();
  std::unique_lock lock(mutex_);
  workerMap_.erase(workerID);
  workerResources_.erase(workerID);
  pullMetricsCountMap_.erase(workerID);
  failedPullCount_.erase(workerID);
}

void WorkerAgentClients::UpdateAddress() { UpdateWorkerMap(); }

void WorkerAgentClients::UpdateWorkerMap() {
  // The view is read before mutex_ is taken, because its events can lead back into Close, which
  // needs that mutex.
  const auto agents = View().GetAllLocalWorkerAddresses();
  std::unique_lock lock(mutex_);
  for (const auto& [id, agent] : agents) {
    if (workerMap_.count(id)) continue;  // keeps the address it was created with
    workerMap_[id] = ClientPtr(options_.newClient(agent.IP, agent.Port));
  }
  // Drops each client whose agent the view no longer lists, together with its counters. If the
  // agent comes back, it starts with a poll count of zero and its first metrics are taken over
  // whole.
  for (auto it = workerMap_.begin(); it != workerMap_.end();) {
    if (agents.count(it->first)) {
      ++it;
      continue;
    }
    workerResources_.erase(it->first);
    pullMetricsCountMap_.erase(it->first);
    failedPullCount_.erase(it->first);
    it = workerMap_.erase(it);
  }
  // Cleared only once the maps match the view; a failed poll sets it again.
  refresh_ = false;
}

void WorkerAgentClients::StoreInstances(const std::string& workerID,
                                        const schedule::GetWorkerMetricsResponse& resp) {
  for (const auto& [fn, metrics] : resp.functionresources()) {
    for (const auto& [instanceID, usage] : metrics.instanceresources()) {
      // The function name is not kept, only worker and instance. A new reading replaces the old
      // one, and instances absent from the response keep their last reading. The caller must hold
      // mutex_ exclusively.
      instancesResources_[workerID][instanceID] =
          sc::GetResourcesFromWorkerPbMap(usage.resources());
    }
  }
}

void WorkerAgentClients::UpdateWorkerResources(const std::string& workerID,
                                               const schedule::GetWorkerMetricsResponse& resp) {
  Resources fresh = sc::GetResourcesFromWorkerPbMap(resp.systemresources().resources());
  // The count rises only after a successful poll, so until the first success there is nothing
  // worth merging and the reading is stored as it is. The caller must hold mutex_ exclusively.
  if (pullMetricsCountMap_[workerID] == 0) {
    workerResources_[workerID] = std::move(fresh);
    StoreInstances(workerID, resp);
    return;
  }
  Resources& tracked = workerResources_[workerID];
  auto merge = [](sc::ResourceCapacity& t, const sc::ResourceCapacity& n) {
    // Shifts the available amount by the change in capacity, so that bookings survive. With total
    // 1000 and 400 available, a new total of 1200 leaves 600. A total of 0 leaves -600, and a
    // return to 1000 restores the 400. It must run before Total is overwritten.
    t.RequestAvailable += n.Total - t.Total;
    t.Total = n.Total;
    t.ActualUsed = n.ActualUsed;
  };
  merge(tracked.CPU, fresh.CPU);
  merge(tracked.Memory, fresh.Memory);
  for (auto& [name, cap] : fresh.CustomResources) {
    auto it = tracked.CustomResources.find(name);
    if (it == tracked.CustomResources.end()) {
      logger::GetLogger().Warnf("new custom resources: %s", name);
      tracked.CustomResources.emplace(name, cap);
      continue;
    }
    it->second.RequestAvailable += cap.Total - it->second.Total;
    it->second.Total = cap.Total;
  }
  // Custom resources the agent no longer reports are removed. erase returns the next iterator,
  // which keeps the loop valid.
  for (auto it = tracked.CustomResources.begin(); it != tracked.CustomResources.end();) {
    it = fresh.CustomResources.count(it->first) ? std::next(it) : tracked.CustomResources.erase(it);
  }
  StoreInstances(workerID, resp);
}

void WorkerAgentClients::PollOnce() {
  auto& log = logger::GetLogger();
  bool rebuild;
  {
    std::shared_lock lock(mutex_);
    rebuild = refresh_;
  }
  if (!rebuild) {
    // Asked for only when no refresh is pending, and again before mutex_ is taken. A differing
    // number of agents is enough to trigger the rebuild.
    const auto viewCount = View().GetAllLocalWorkerAddresses().size();
    std::shared_lock lock(mutex_);
    rebuild = viewCount != workerMap_.size();
  }
  if (rebuild) UpdateWorkerMap();

  std::map<std::string, ClientPtr> clients;
  {
    std::shared_lock lock(mutex_);
    // The loop works on a copy, so the slow metric calls run without the lock and clients may be
    // added or removed meanwhile.
    clients = workerMap_;
  }
  static const schedule::GetWorkerMetricsResponse kEmpty;
  for (const auto& [id, client] : clients) {
    auto resp = client->GetMetrics(schedule::GetWorkerMetricsRequest{});
    // An answer without system resources is handled like a failed call, and is logged with "<nil>"
    // as its error.
    if (resp && resp->has_systemresources()) {
      std::unique_lock lock(mutex_);
      // Read before the update and raised after it, because UpdateWorkerResources relies on the
      // old value to recognise the first success. The log line appears at counts 0, 60, 120 and so
      // on.
      const std::int64_t count = pullMetricsCountMap_[id];
      UpdateWorkerResources(id, *resp);
      if (count % kLogEvery == 0) {
        log.Infof("now worker(workerID: %s) resources: %s", id, workerResources_[id].String());
      }
      // One success clears the whole run, so only consecutive failures lead to unregistering.
      failedPullCount_[id] = 0;
      pullMetricsCountMap_[id] = count + 1;
      continue;
    }
    const std::string err = resp ? std::string("<nil>") : resp.error().Text();
    log.Errorf("failed to get metrics from worker: %s, err: %v", id, err);
    bool unregister = false;
    {
      std::unique_lock lock(mutex_);
      int& failed = failedPullCount_[id];
      // The 15th failure in a row asks for unregistering, the 16th does not, and from there the
      // counter stands still. Thus the request is made once per run of failures and the counter
      // cannot overflow.
      if (failed < kFailedPollCap) {
        ++failed;
        unregister = failed == kUnregisterAfter;
      }
      refresh_ = true;
      // Feeds an empty reading through the usual merge, so the agent's old capacity is not kept as
      // if it were still current. The refresh set above makes the next poll compare the clients
      // with the view.
      UpdateWorkerResources(id, kEmpty);
    }
    // Outside the lock: the view's "WorkerAgent-Del" event comes back into Close.
    if (unregister) (void)options_.unRegister(id);
  }
}

int WorkerAgentClients::FailedPolls(const std::string& workerID) const {
  std::shared_lock lock(mutex_);
  // Uses find because operator[] could insert, which a shared lock does not permit. An unknown
  // worker gives 0, the same as one whose last poll succeeded.
  auto it = failedPullCount_.find(workerID);
  return it == failedPullCount_.end() ? 0 : it->second;
}

std::size_t WorkerAgentClients::ClientCount() const {
  std::shared_lock lock(mutex_);
  return workerMap_.size();
}

bool WorkerAgentClients::RefreshPending() const {
  std::shared_lock lock(mutex_);
  return refresh_;
}

std::unique_ptr<WorkerAgentClients> NewWorkerAgentRPCs(WorkerAgentSetOptions options) {
  // Overrides the caller's setting. An object built directly without startPolling stays idle until
  // Start is called, or can be driven one poll at a time through PollOnce.
  options.startPolling = true;
  return std::make_unique<WorkerAgentClients>(std::move(options));
}

}  // namespace taskweave::scheduler::localscheduler::workeragents
