/*
 * Brings the cluster's pool Deployments in line with the configured entries and deletes pods that
 * stay too long in the GC list. Start lists the labelled Deployments into deployMap_, creates or
 * updates one per entry, and Register strikes each finished name off; names still there are
 * deleted as leftovers. GC then runs as a chain of one-shot timers. mu_ guards the pool table and
 * deployMap_, gcMu_ the GC list and timerMu_ the timer chain; API calls are made with none of them
 * held.
 */
#include "pkg/worker-manager/poolmanager/poolmgr.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "pkg/common/k8sclient/errors.h"
#include "pkg/common/logger/log.h"
#include "pkg/worker-manager/poolmanager/compare.h"
#include "pkg/worker-manager/utils/clients.h"
#include "pkg/worker-manager/utils/view.h"

namespace taskweave::worker_manager::poolmanager {

namespace {

namespace k8s = common::k8sclient;
using common::logger::GetLogger;
using nlohmann::json;

constexpr std::int32_t kDefaultGcMinutes = 5;

}  // namespace

PoolMgr::PoolMgr(std::shared_ptr<k8s::Client> client, TemplateSettings settings, Options options)
    : client_(std::move(client)), settings_(std::move(settings)), options_(options) {
  // Null services fall back to the process-wide ones, so the later code uses these pointers
  // without a check.
  if (options_.timers == nullptr) options_.timers = &common::concurrency::TimerService::Default();
  if (options_.clock == nullptr) options_.clock = &common::concurrency::SystemClock();
  if (options_.registry == nullptr) options_.registry = &HostVolumeRegistry::Default();
  // Only a positive setting replaces podWait; zero or less keeps the value from the options.
  if (const auto w = settings_.containers.poolMgr.WaitPodTimeout; w > 0) {
    options_.podWait = std::chrono::seconds(w);
    GetLogger().Debugf("waitPodTimeout is %#v s", w);
  }
}

PoolMgr::~PoolMgr() {
  // The timers are copied out under the lock and stopped after it is released, so stopping does
  // not hold retryMu_.
  std::vector<common::concurrency::Timer> deferred;
  {
    std::lock_guard lock(retryMu_);
    for (auto& [node, r] : dynamicRetry_) deferred.push_back(r.deferred);
    dynamicRetry_.clear();
  }
  for (const auto& d : deferred) d.StopSync();
  DrainPatches();
  executor_.Stop();
  common::concurrency::Timer t;
  {
    std::lock_guard lock(timerMu_);
    // A GC callback already running ends in ScheduleGc, which takes timerMu_ and returns once it
    // sees stopped_, so no new timer is armed. The lock is released before StopSync because that
    // callback may be waiting for it.
    stopped_ = true;
    t = gcTimer_;
  }
  t.StopSync();
}

std::shared_ptr<Pool> PoolMgr::MakePool(const config::PoolConfig& entry) const {
  return std::make_shared<Pool>(GetPoolStandard(entry, settings_.ns));
}

// Collects the names that may turn out to be leftovers. If the list call fails, nothing is added,
// and Start carries on with the configured pools.
void PoolMgr::InitDepMap() {
  k8s::ListOptions o;
  o.labelSelector = fmt::format("{}={}", "coldStartPool", "true");
  auto list = client_->List(k8s::kDeployments, settings_.ns, o);
  if (!list) {
    GetLogger().Errorf("list init dep map error %s", list.error().Text());
    return;
  }
  std::unique_lock lock(mu_);
  for (const auto& d : (*list)["items"]) deployMap_.insert(k8s::Name(d));
}

// Deployment is set before the pool enters the table, so whoever finds it through GetPool sees it
// filled. The table is keyed by standard, where a later pool with the same standard replaces the
// earlier one, while deployMap_ is keyed by name.
void PoolMgr::Register(const std::shared_ptr<Pool>& pool, Object deployment) {
  pool->Deployment = std::make_shared<const Object>(std::move(deployment));
  std::unique_lock lock(mu_);
  poolList_[pool->Standard] = pool;
  deployMap_.erase(pool->Name);
}

// Checks only the pool's own labels; extra ones on the Deployment do not count. Adding a custom
// resource to an entry keeps the name but changes the "standard" label, so this returns true and
// the Deployment is made anew.
bool PoolMgr::GetLabelDiffFlag(const Pool& pool, const Object& existing) const {
  for (const auto& [k, v] : pool.Label) {
    const std::string have = k8s::Label(existing, k);
    if (have != v) {
      GetLogger().Infof("objectMeta.Labels %s=%s", have, v);
      return true;
    }
  }
  return false;
}

Status PoolMgr::DeletePoolDeploy(const Pool& pool) {
  // The name leaves deployMap_ only after the API call succeeds.
  if (auto st = client_->Delete(k8s::kDeployments, pool.NameSpace, pool.Name); !st) return st;
  std::unique_lock lock(mu_);
  deployMap_.erase(pool.Name);
  return Ok();
}

Status PoolMgr::UpdatePoolDeploy(const std::shared_ptr<Pool>& pool, Object& existing,
                                 const Object& desired) {
  GetLogger().Debugf("deployment: %s already exists, then begin to update", pool->Name);
  existing["metadata"]["labels"] = pool->Label;
  // A label assignment alone sends nothing; the request goes out only when the spec differs.
  // Metadata such as resourceVersion stays as read, which lets the API server reject an update
  // based on an old copy.
  if (!SpecUnchanged(existing["spec"], desired["spec"])) {
    existing["spec"] = desired["spec"];
    auto updated = client_->Update(k8s::kDeployments, pool->NameSpace, existing);
    if (!updated) return Fail(updated.error());
    // The caller registers this object, so it takes over the server's reply.
    existing = std::move(*updated);
  }
  GetLogger().Debugf("deployment: %s succeeds to update", pool->Name);
  return Ok();
}

// Makes the cluster hold the desired Deployment, then registers the pool. Failures are logged
// rather than returned, and the pool is then not registered.
void PoolMgr::CreatePoolDeploy(const std::shared_ptr<Pool>& pool, Object desired) {
  auto existing = client_->Get(k8s::kDeployments, pool->NameSpace, pool->Name);
  if (existing && GetLabelDiffFlag(*pool, *existing)) {
    if (auto st = DeletePoolDeploy(*pool); !st) {
      GetLogger().Errorf("failed to delete deployment %s in kubernetes, error: %s", pool->Name,
                         st.error().Text());
      return;
    }
    GetLogger().Infof("delete deployment %s in kubernetes successfully", pool->Name);
    existing = Fail("deleted");  // made again at once, so the pool stays in the table
  }
  // Reached with no object either because the read gave none or because the block above just
  // deleted it.
  if (!existing) {
    auto created = client_->Create(k8s::kDeployments, pool->NameSpace, desired);
    if (!created) {
      GetLogger().Errorf("failed to create deployment %s in kubernetes, error: %s", pool->Name,
                         created.error().Text());
      return;
    }
    Register(pool, std::move(*created));
    return;
  }
  // The Deployment's controller rewrites its status at any time, so an update may meet a newer
  // resourceVersion: read it again and apply the change to that, a few times at most.
  constexpr int kConflictTries = 3;
  // A conflict on attempt 1 or 2 leads to a fresh read and another try; a conflict on attempt 3,
  // or any other error at once, gives up.
  for (int attempt = 1;; ++attempt) {
    auto st = UpdatePoolDeploy(pool, *existing, desired);
    if (st) break;
    if (!k8s::IsConflict(st.error()) || attempt == kConflictTries) {
      GetLogger().Errorf("failed to update deployment: %s error %s", pool->Name, st.error().Text());
      return;
    }
    existing = client_->Get(k8s::kDeployments, pool->NameSpace, pool->Name);
    if (!existing) {
      GetLogger().Errorf("failed to update deployment: %s error %s", pool->Name,
                         existing.error().Text());
      return;
    }
  }
  Register(pool, std::move(*existing));
}

Status PoolMgr::Start(std::optional<common::concurrency::StopSignal> stop) {
  const auto& entries = settings_.containers.poolMgr.PoolList.Pool;
  GetLogger().Debugf("PoolList Num is %d", entries.size());
  // Must come before the entries are handled, since Register removes names from the set filled
  // here.
  InitDepMap();
  {
    std::unique_lock lock(mu_);
    poolList_.clear();
  }
  for (const auto& e : entries) {
    if (e.RunTimeName == kTenantRuntimeName) continue;
    auto pool = MakePool(e);
    Object desired = GetDeployment(settings_, *pool, client_.get(), *options_.registry);
    CreatePoolDeploy(pool, std::move(desired));
  }
  std::set<std::string> leftovers;
  {
    std::shared_lock lock(mu_);
    // Works on a copy because the loop below erases from deployMap_ and calls the API without the
    // lock.
    leftovers = deployMap_;
  }
  for (const auto& name : leftovers) {
    GetLogger().Infof("delete deployment %s in kubernetes", name);
    if (auto st = client_->Delete(k8s::kDeployments, settings_.ns, name); !st) {
      GetLogger().Errorf("failed to delete deployment %s in kubernetes, error: %s", name,
                         st.error().Text());
    } else {
      std::unique_lock lock(mu_);
      deployMap_.erase(name);
    }
  }
  // A reference, so the corrected value is written back to the settings, where PodGcMinutes reads
  // it: 0 or 61 becomes 5, while 60 stays.
  auto& gc = settings_.containers.poolMgr.PoolList.PodGcTime;
  GetLogger().Debugf("podGcProcess started");
  GetLogger().Debugf("pod Gc Time is %d", gc);
  if (gc < 1 || gc > 60) {
    gc = kDefaultGcMinutes;
    GetLogger().Infof("pod Gc Time is illegal, set default time to %d minute", kDefaultGcMinutes);
  }
  // Without a stop signal the pools are still set up and Start still succeeds, but no GC runs.
  if (!stop) {
    GetLogger().Errorf("stop channel is nil, failed to start pod gc process");
  } else {
    {
      std::lock_guard lock(timerMu_);
      // Stored before the first ScheduleGc, which checks it. The zero delay there puts the first
      // scan on the timer instead of in this call.
      stop_ = stop;
    }
    ScheduleGc(std::chrono::milliseconds(0));
  }
  GetLogger().Debugf("node-manager server is ready to be requested.");
  return Ok();
}

void PoolMgr::CreatePoolByRuntimeName(const std::string& runtimeName, const std::string& tenantID) {
  GetLogger().Infof("create pool by runtime name: %s and tenant id: %s", runtimeName, tenantID);
  for (const auto& e : settings_.containers.poolMgr.PoolList.Pool) {
    if (e.RunTimeName != runtimeName) continue;
    auto pool = MakePool(e);
    Object desired = GetDeployment(settings_, *pool, client_.get(), *options_.registry);
    // Replaces any node affinity from the template, so the scheduler places the pods only on nodes
    // whose kTenantLabel equals tenantID. json::array is spelled out because nested braces of
    // string-keyed pairs would become a JSON object.
    desired["spec"]["template"]["spec"]["affinity"]["nodeAffinity"] = {
        {"requiredDuringSchedulingIgnoredDuringExecution",
         {{"nodeSelectorTerms",
           json::array(
               {{{"matchExpressions", json::array({{{"key", kTenantLabel},
                                                    {"operator", "In"},
                                                    {"values", json::array({tenantID})}}})}}})}}}};
    CreatePoolDeploy(pool, std::move(desired));
  }
}

void PoolMgr::DeletePoolByRuntimeName(const std::string& runtimeName, const std::string& tenantID) {
  GetLogger().Infof("delete pool by runtime name: %s and tenant id: %s", runtimeName, tenantID);
  for (const auto& e : settings_.containers.poolMgr.PoolList.Pool) {
    if (e.RunTimeName != runtimeName) continue;
    // Rebuilt only to get the Deployment's name, which follows from the entry alone. A failed
    // delete is logged and the remaining entries are still tried.
    auto pool = MakePool(e);
    if (auto st = DeletePoolDeploy(*pool); !st) {
      GetLogger().Warnf("failed to delete deployment %s in kubernetes, error: %s", pool->Name,
                        st.error().Text());
    }
  }
}

// Null when no pool has this standard. The shared pointer keeps the record alive even if the table
// is cleared or the pool replaced meanwhile.
std::shared_ptr<const Pool> PoolMgr::GetPool(const std::string& standard) const {
  std::shared_lock lock(mu_);
  auto it = poolList_.find(standard);
  return it == poolList_.end() ? nullptr : it->second;
}

std::size_t PoolMgr::PoolCount() const {
  std::shared_lock lock(mu_);
  return poolList_.size();
}

std::int32_t PoolMgr::PodGcMinutes() const {
  return settings_.containers.poolMgr.PoolList.PodGcTime;
}

void PoolMgr::AddPodToGc(const Object& pod) {
  std::lock_guard lock(gcMu_);
  // Adding a pod name again replaces the stored copy and restarts its waiting time.
  podGcList_[k8s::Name(pod)] = {std::make_shared<const Object>(pod), options_.clock->Now()};
}

void PoolMgr::RemovePodFromGc(const std::string& podName) {
  std::lock_guard lock(gcMu_);
  podGcList_.erase(podName);
}

void PoolMgr::GcScan() {
  std::vector<std::shared_ptr<const Object>> due;
  const auto now = options_.clock->Now();
  const auto limit = std::chrono::minutes(PodGcMinutes());
  {
    std::lock_guard lock(gcMu_);
    for (const auto& [name, e] : podGcList_) {
      // Strictly greater: with a limit of 5 minutes, a pod added exactly 5 minutes ago waits for a
      // later scan.
      if (now - e.time > limit) due.push_back(e.pod);
    }
  }
  // The entries stay: they leave with the pod's delete event or its relabelling.
  for (const auto& pod : due) {
    // A failed delete needs no handling here, as the entry is still listed and the next scan tries
    // again.
    if (client_->Delete(k8s::kPods, k8s::Namespace(*pod), k8s::Name(*pod))) {
      GetLogger().Infof("gc deleted pod(%s) after pre-start time", k8s::Name(*pod));
    }
  }
}

void PoolMgr::ScheduleGc(std::chrono::milliseconds delay) {
  std::lock_guard lock(timerMu_);
  if (stopped_) return;
  // The signal is looked at only when arming, so a timer already pending when it fires still does
  // one last scan.
  if (stop_ && stop_->Stopped()) {
    GetLogger().Infof("stop channel is closed");
    return;
  }
  // The next timer is armed only after the scan ends, so scans never overlap and the gap between
  // them is gcPeriod plus the scan's own time. Assigning under timerMu_ lets the destructor pick
  // up the latest timer.
  gcTimer_ = options_.timers->After(delay, [this] {
    GcScan();
    ScheduleGc(options_.gcPeriod);
  });
}

namespace {
constinit utils::ProcessView<PoolMgr> processView;
}  // namespace

Result<std::unique_ptr<PoolMgr>> NewPoolMgr(const config::PoolMgrConfig& poolMgr) {
  auto client = utils::GetKubernetesClient();
  // Without a client no manager is built, so the methods here can use client_ unchecked when it
  // comes from this function.
  if (!client) return Fail("failed to get kubeClient");
  return std::make_unique<PoolMgr>(std::move(client), TemplateSettings::FromProcess(poolMgr),
                                   PoolMgr::Options{});
}

void Run(PoolMgr& manager, common::concurrency::StopSignal stop) {
  if (auto st = manager.Start(stop); !st) {
    GetLogger().Errorf("failed to start pool manager");
  } else {
    GetLogger().Infof("pool manager has been started");
  }
}

PoolMgr* ProcessPoolMgr() { return processView.Get(); }
void SetProcessPoolMgr(PoolMgr* manager) { processView.Set(manager); }
void ClearProcessPoolMgr(const PoolMgr* manager) { processView.Clear(manager); }

}  // namespace taskweave::worker_manager::poolmanager
