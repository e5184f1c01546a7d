// The pool manager: keeps one Deployment of pre-started worker pods per configured pool. Start
// lists the pool Deployments (coldStartPool=true), creates or updates each configured pool's
// (no call when its desired state is unchanged), deletes the leftovers and starts the garbage
// collection of taken pods that never received a function (every 60 s on the timer service).
// Tenant pools are created and deleted per tenant by the node handler.
//
// The pool table and the leftover names are guarded by one read-write lock, never held during
// a call to the cluster; the garbage-collection list has its own lock. Calls are safe from any
// thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/common/concurrency/clock.h"
#include "pkg/common/concurrency/elastic_executor.h"
#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/concurrency/timer_service.h"
#include "pkg/common/etcd3/context.h"
#include "pkg/common/k8sclient/client.h"
#include "pkg/common/result/result.h"
#include "pkg/worker-manager/cache/nodecache/nodecache.h"
#include "pkg/worker-manager/poolmanager/dynamic.h"
#include "pkg/worker-manager/poolmanager/pool.h"
#include "pkg/worker-manager/poolmanager/template.h"

namespace taskweave::worker_manager::poolmanager {

inline constexpr std::string_view kTenantRuntimeName = "vip";
inline constexpr std::string_view kErrNoSuchStandard = "ErrNoSuchStandard";
inline constexpr std::string_view kErrPodNotFound = "PodNotFound";
inline constexpr std::string_view kErrExceededLimit = "ExceededLimit";
inline constexpr std::string_view kErrCancelGotPod = "CancelGotPod";

// One cold start's request for a worker pod.
struct PodRequest {
  common::etcd3::Context Ctx = common::etcd3::Context::Background();
  std::string Language;
  std::int64_t CPU = 0;
  std::int64_t Memory = 0;
  std::map<std::string, std::int64_t> CustomResources;
  std::vector<std::string> TargetNode;
  bool ForceDeploy = false;
  bool IsVIP = false;
  std::string TraceID;
};
inline constexpr std::string_view kTenantLabel = "tenant_id";

class PoolMgr {
 public:
  struct Options {
    common::concurrency::TimerService* timers = nullptr;  // null: the process's
    common::concurrency::Clock* clock = nullptr;          // null: the system clock
    std::chrono::milliseconds gcPeriod{60000};
    HostVolumeRegistry* registry = nullptr;  // null: the process's
    std::chrono::milliseconds pollInterval{100};
    // The pod wait; waitPodTimeout seconds of the configuration replace it when above 0.
    std::chrono::milliseconds podWait{30000};
    // Takes a deleted dynamic pod's worker out of the worker cache; empty: the process's cache.
    std::function<void(const std::string& workerID)> removeWorker{};
    // After a node's dynamic pod was not ready in time, its next one waits this long, doubled
    // for each further failure up to the maximum (the cluster's back-off for crashing pods).
    std::chrono::milliseconds dynamicRetryBase{10000};
    std::chrono::milliseconds dynamicRetryMax{300000};
  };

  // settings: the template inputs (its poolMgr is the manager's configuration copy).
  PoolMgr(std::shared_ptr<common::k8sclient::Client> client, TemplateSettings settings,
          Options options);
  ~PoolMgr();
  PoolMgr(const PoolMgr&) = delete;
  PoolMgr& operator=(const PoolMgr&) = delete;

  Status Start(std::optional<common::concurrency::StopSignal> stop);
  void CreatePoolByRuntimeName(const std::string& runtimeName, const std::string& tenantID);
  void DeletePoolByRuntimeName(const std::string& runtimeName, const std::string& tenantID);

  // The pool of a standard text, or null (copy of the record).
  std::shared_ptr<const Pool> GetPool(const std::string& standard) const;
  std::size_t PoolCount() const;
  // The (corrected) garbage-collection time in minutes.
  std::int32_t PodGcMinutes() const;

  // Takes one ready pod of the request's pool (or an on-demand one) and starts its label patch.
  Result<Object> GetPod(const PodRequest& req);
  // The pod events of pods labelled isPoolPod.
  void AddPod(const Object& pod);
  void UpdatePod(const Object& pod);
  void DeletePod(const Object& pod);
  // Waits for the label patches started so far (tests).
  void DrainPatches();

  // Dynamic mode (functionCapability 2): one shared worker pod per node. A creation sizes the
  // node's pod, creates it and waits (at most the pod wait) for it to be ready, then patches it
  // to a worker; a pod not ready in time is deleted in the background, and the node's next
  // creation waits for its back-off (one creation deferred on the timer service, run on the
  // manager's tasks; the calls meanwhile return at once).
  bool DynamicEnable() const;
  void CreateDynamicWorkerOnNode(const std::string& nodeName,
                                 const cache::nodecache::NodeInfo& node);
  void DeleteDynamicWorkerOnNode(const std::string& podName);
  // True for a dynamic pod (its name holds "dynamic"); a ready one is handed to the creation
  // that waits for it, if any.
  bool CheckDynamicPod(const Object& pod);
  DynamicSize GetAllocatableResource(const std::string& nodeName,
                                     const cache::nodecache::NodeInfo& node);
  Object CreateDynamicPodSpec(const std::string& nodeName, const DynamicSize& size,
                              const std::map<std::string, std::int64_t>& custom);

  // Pods taken from a pool wait here until they get a function or are deleted.
  void AddPodToGc(const Object& pod);
  void RemovePodFromGc(const std::string& podName);
  // One scan of the garbage-collection list (for tests).
  void GcScan();

 private:
  void InitDepMap();
  void CreatePoolDeploy(const std::shared_ptr<Pool>& pool, Object desired);
  bool GetLabelDiffFlag(const Pool& pool, const Object& existing) const;
  Status UpdatePoolDeploy(const std::shared_ptr<Pool>& pool, Object& existing,
                          const Object& desired);
  Status DeletePoolDeploy(const Pool& pool);
  void Register(const std::shared_ptr<Pool>& pool, Object deployment);
  std::shared_ptr<Pool> MakePool(const config::PoolConfig& entry) const;
  void ScheduleGc(std::chrono::milliseconds delay);
  std::shared_ptr<Pool> FindPool(const std::string& standard) const;
  Result<Object> GetPodInternal(Pool& pool, const PodRequest& req);
  Result<Object> GetPodWithCustomResource(Pool& pool, const PodRequest& req);
  // A polled phase: passes every poll interval until a pod, an error or the limit.
  Result<Object> Poll(const PodRequest& req, std::optional<std::chrono::milliseconds> limit,
                      const char* name, const std::function<Result<std::optional<Object>>()>& pass);
  std::optional<Object> DemandPodInNode(Pool& pool, const std::string& node,
                                        const std::map<std::string, std::int64_t>& custom);
  void ConfigCustomResources(Object& pod, const std::map<std::string, std::int64_t>& custom) const;
  void UpdatePodLabels(const std::string& name, const std::string& ns);
  void StartLabelPatch(const std::string& name, const std::string& ns);
  Result<ResourceList> GetPodsTotalUsedResource(const std::string& nodeName);
  void AddDynamicPod(const Object& pod);
  HostVolumeRegistry& Registry() const { return *options_.registry; }
  std::chrono::milliseconds PodWait() const { return options_.podWait; }
  void AddPodToPool(Pool& pool, const Object& pod);
  void DeletePodFromPool(Pool& pool, const Object& pod);

  std::shared_ptr<common::k8sclient::Client> client_;
  TemplateSettings settings_;
  Options options_;

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Pool>> poolList_;
  std::set<std::string> deployMap_;

  struct GcEntry {
    std::shared_ptr<const Object> pod;
    common::concurrency::Clock::TimePoint time;
  };
  std::mutex gcMu_;
  std::map<std::string, GcEntry> podGcList_;

  std::mutex patchMu_;
  std::condition_variable patchDone_;
  int patches_ = 0;
  common::concurrency::ElasticExecutor executor_;

  std::shared_mutex dynamicMutex_;
  std::unordered_map<std::string, common::concurrency::HandOver<Object>> dynamic_;

  // Nodes whose last dynamic pod was not ready in time.
  struct DynamicRetry {
    int failures = 0;
    common::concurrency::Clock::TimePoint notBefore{};
    common::concurrency::Timer deferred;  // the creation waiting for notBefore
  };
  // Whether a creation on the node may run now; else defers one. Under retryMu_.
  bool DynamicCreationDue(const std::string& nodeName, const cache::nodecache::NodeInfo& node);
  void DynamicPodFailed(const std::string& nodeName);
  std::mutex retryMu_;
  std::map<std::string, DynamicRetry> dynamicRetry_;

  std::mutex timerMu_;
  std::optional<common::concurrency::StopSignal> stop_;
  common::concurrency::Timer gcTimer_;
  bool stopped_ = false;
};

// The pool manager of the configuration over the shared Kubernetes client ("failed to get
// kubeClient" without one).
Result<std::unique_ptr<PoolMgr>> NewPoolMgr(const config::PoolMgrConfig& poolMgr);
// Starts the manager (the elected leader), logging the outcome.
void Run(PoolMgr& manager, common::concurrency::StopSignal stop);
// The process-wide pool manager: a view of the running worker manager's, null when none.
PoolMgr* ProcessPoolMgr();
void SetProcessPoolMgr(PoolMgr* manager);
void ClearProcessPoolMgr(const PoolMgr* manager);
// Whether the process-wide manager runs in dynamic mode; false when there is none.
bool DynamicEnable();

}  // namespace taskweave::worker_manager::poolmanager
