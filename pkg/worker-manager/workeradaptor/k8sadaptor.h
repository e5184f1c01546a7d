// The Kubernetes worker adaptor: workers are pods. It contains a basic adaptor for the load and
// delete exchange and the resource operations, and replaces the pod operations: taking a pool
// pod as a worker, relabelling a worker pod (queued, applied as a JSON patch by five processing
// threads with retries; three failures delete the worker), deleting a worker pod, and
// rebuilding the worker cache from the cluster's taken pods at leader start.
//
// Changes of one worker are applied in order: the queue item is the worker ID, and the pending
// changes of a worker are merged into one change set that its processor takes whole. The queue
// never hands one worker to two processors at once. Safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pkg/common/concurrency/elastic_executor.h"
#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/k8sclient/client.h"
#include "pkg/common/k8sclient/workqueue/workqueue.h"
#include "pkg/worker-manager/workeradaptor/workeradaptor.h"

namespace taskweave::worker_manager::poolmanager {
class PoolMgr;
}

namespace taskweave::worker_manager::workeradaptor {

// The JSON patch of change sets applied one after the other; each set gives its annotations
// added, annotations removed, labels added, labels removed. "[]" when there is nothing to change.
std::string BuildPatchData(const std::vector<Meta>& metas);

class K8sWorkerAdaptor : public WorkerAdaptor {
 public:
  struct Options {
    BasicWorkerAdaptor::Options basic;
    std::shared_ptr<common::k8sclient::Client> client;
    poolmanager::PoolMgr* poolMgr = nullptr;
    std::string nameSpace;  // where worker pods are listed and deleted
    bool dynamicEnable = false;
    std::optional<common::concurrency::StopSignal> stop;
    // The queue's limits: per worker base * 2^failures (at most 1000 s) and a shared bucket.
    std::chrono::milliseconds queueBase{5};
    double queueQPS = 500;
    int queueBurst = 2000;
    int processors = 5;
    // The pause after a failed pod deletion and between processing batches.
    std::chrono::milliseconds deletePause{1000};
    std::chrono::milliseconds batchPause{1000};
    std::function<void(std::chrono::milliseconds)> sleep;  // empty: sleeps the thread
  };

  explicit K8sWorkerAdaptor(Options options);
  ~K8sWorkerAdaptor() override;  // shuts the queue down and joins the processors
  K8sWorkerAdaptor(const K8sWorkerAdaptor&) = delete;
  K8sWorkerAdaptor& operator=(const K8sWorkerAdaptor&) = delete;

  Status ConfigWorker(const common::etcd3::Context& ctx, const std::string& workerID,
                      const Meta& meta) override;
  Status DeleteWorker(const std::string& workerID) override;
  // On the deletion tasks (up to three tries a pause apart); DrainDeletions waits for them.
  void DeleteWorkerLater(const std::string& workerID) override { StartDeletion(workerID); }
  Result<WorkerInstancePtr> GeneralizeWorker(ScaleUpRequest& req) override;
  GenericWorkerCache* SyncWorkerCache(std::optional<common::concurrency::StopSignal> stop) override;
  Result<common::k8sclient::Object> GetPodByName(const std::string& name, const std::string& ns);

  // The basic adaptor's operations.
  void AcquireGroupResource(const ResGrpMeta& g, const std::string& s, const Resource& r) override {
    basic_.AcquireGroupResource(g, s, r);
  }
  void AcquireWorkerResource(const std::string& w, const Resource& r) override {
    basic_.AcquireWorkerResource(w, r);
  }
  Status CreateResourceGroup(ResourceGroupObjectPtr g) override {
    return basic_.CreateResourceGroup(std::move(g));
  }
  Status DeleteInstance(const FunctionInstancePtr& i) override { return basic_.DeleteInstance(i); }
  Status DeleteResourceGroup(const ResGrpMeta& g) override { return basic_.DeleteResourceGroup(g); }
  ResourceGroupObjectPtr GetPendingResourceGroup(std::stop_token stop = {}) override {
    return basic_.GetPendingResourceGroup(std::move(stop));
  }
  ResourceGroupObjectPtr GetResourceGroup(const ResGrpMeta& g) override {
    return basic_.GetResourceGroup(g);
  }
  WorkerInstancePtr GetWorker(const std::string& w) override { return basic_.GetWorker(w); }
  void ProcessResourceGroupChange(const ResourceGroupObjectPtr& g) override {
    basic_.ProcessResourceGroupChange(g);
  }
  void ReleaseGroupResource(const ResGrpMeta& g, const std::string& s, const Resource& r) override {
    basic_.ReleaseGroupResource(g, s, r);
  }
  void ReleaseWorkerResource(const std::string& w, const Resource& r) override {
    basic_.ReleaseWorkerResource(w, r);
  }
  Result<FunctionInstancePtr> SpecializeWorker(ScaleUpRequest& req, const FunctionService& fs,
                                               const WorkerInstancePtr& worker) override {
    return basic_.SpecializeWorker(req, fs, worker);
  }
  cache::workercache::Snapshot TakeWorkerSnapshots(const ResGrpMeta& g) override {
    return basic_.TakeWorkerSnapshots(g);
  }

  BasicWorkerAdaptor& Basic() { return basic_; }
  // Waits for the worker deletions that the rebuild and DeleteWorkerLater started (tests).
  void DrainDeletions();

 private:
  // The changes of one worker not applied yet, oldest first.
  struct ConfigWorkerEvent {
    std::vector<Meta> configMeta;
    common::etcd3::Context ctx = common::etcd3::Context::Background();
    std::string nameSpace;
  };

  void Run();
  bool ProcessNextItem();
  Status ProcessEventWithRetry(const std::string& workerID, const ConfigWorkerEvent& event);
  Status ProcessEvent(const std::string& workerID, const ConfigWorkerEvent& event);
  void StartDeletion(const std::string& workerID);

  Options options_;
  BasicWorkerAdaptor basic_;
  std::shared_ptr<common::k8sclient::workqueue::RateLimiter> limiter_;
  common::k8sclient::workqueue::Queue queue_;

  std::mutex eventsMu_;
  std::unordered_map<std::string, ConfigWorkerEvent> events_;  // pending change per worker

  std::mutex deletionsMu_;
  std::condition_variable deletionsDone_;
  int deletions_ = 0;
  common::concurrency::ElasticExecutor executor_;

  std::optional<std::stop_callback<std::function<void()>>> onStop_;
  common::concurrency::StopSignal runEnded_;
  std::jthread runner_;
};

// The adaptor of the configuration, over workers: a Kubernetes adaptor when
// resourceManagementType is "kubernetes" ("failed to get client" without a Kubernetes client,
// "failed to get pool manager" without poolMgr), else a basic adaptor.
Result<std::unique_ptr<WorkerAdaptor>> NewWorkerAdaptor(
    std::int64_t timeoutSeconds, poolmanager::PoolMgr* poolMgr,
    cache::workercache::GenericWorkerCache* workers, common::concurrency::StopSignal stop);
// The process-wide adaptor: a view of the running worker manager's, null when none.
WorkerAdaptor* ProcessWorkerAdaptor();
void SetProcessWorkerAdaptor(WorkerAdaptor* adaptor);
void ClearProcessWorkerAdaptor(const WorkerAdaptor* adaptor);

}  // namespace taskweave::worker_manager::workeradaptor
