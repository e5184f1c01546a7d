// The worker-agent set of a node that runs several worker agents (resourceManagementType
// "etcd"): a client and a tracked capacity per agent, a poll of every agent each tick, the
// choice of the agent for each deployment (top-k random among the agents that fit, larger free
// CPU then memory first), the pre-allocation and request bookkeeping on the chosen agent, and
// the routing of kills and exception queries to the agent that hosts the runtime.
//
// One read-write lock guards all maps, the failed-poll counts and the refresh flag; remote
// calls are made outside it, and it is never held while the view or the records are called.
// The poll runs as a ticker of the timer service that hands each poll to an executor task; a
// poll still running when the next tick comes makes that tick a no-op. All calls are safe from
// any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "pkg/common/concurrency/elastic_executor.h"
#include "pkg/common/concurrency/timer_service.h"
#include "pkg/common/result/result.h"
#include "pkg/functionbus/common/configs.h"
#include "pkg/functionbus/proxy/workeragentview/workeragentview.h"
#include "pkg/scheduler/common/resources.h"
#include "pkg/scheduler/localscheduler/grpc/client/client.h"

namespace taskweave::scheduler::localscheduler::workeragents {

namespace client = localscheduler::grpc::client;
using client::Options;
using Resources = scheduler::common::Resources;
using WorkerResources = std::map<std::string, Resources>;
using InstancesResources = std::map<std::string, std::map<std::string, Resources>>;

// True when the schedule section's resourceManagementType is exactly "etcd".
bool IsResourceManagementTypeETCD(const functionbus::common::Configs& configs);

class WorkerAgentRPCs {
 public:
  virtual ~WorkerAgentRPCs() = default;
  virtual void Close(const std::string& workerID) = 0;
  virtual taskweave::Result<schedule::DeployInstanceResponse> DeployInstance(
      const schedule::DeployInstanceRequest& request, const Options& opts = {}) = 0;
  // Copies of the tracked records (ID -> resources) and per-instance usage.
  virtual std::pair<WorkerResources, InstancesResources> GetMetrics() = 0;
  virtual taskweave::Result<schedule::KillInstanceResponse> KillInstance(
      const std::string& instanceID, const schedule::KillInstanceRequest* request,
      const Options& opts = {}) = 0;
  virtual taskweave::Result<schedule::Exception> QueryRuntimeException(
      const schedule::QueryExceptionRequest& request, const Options& opts = {}) = 0;
  // Rebuilds the client map from the worker-agent view.
  virtual void UpdateAddress() = 0;
};

struct WorkerAgentSetOptions {
  functionbus::proxy::workeragentview::WorkerAgentView* view = nullptr;  // null: the process's
  std::chrono::nanoseconds tickInterval = std::chrono::seconds(1);
  // Null: the process's timer service and a poll task executor of the set's own.
  taskweave::common::concurrency::TimerService* timers = nullptr;
  taskweave::common::concurrency::ElasticExecutor* executor = nullptr;
  bool startPolling = true;
  // A whole number drawn uniformly from [0, k); default: the cryptographic random source.
  std::function<taskweave::Result<std::int64_t>(std::int64_t k)> random;
  // A client for an agent's address; default: NewWorkerAgentRPCWithAddr with clientSettings.
  std::function<std::unique_ptr<client::WorkerAgentRPC>(const std::string& ip,
                                                        const std::string& port)>
      newClient;
  client::ClientSettings clientSettings;
  // Removes an agent's etcd record and view entry after 15 failed polls; default: the
  // process's worker-agent records (UnRegister, one attempt without their lock).
  std::function<taskweave::Status(const std::string& workerID)> unRegister;
};

class WorkerAgentClients final : public WorkerAgentRPCs {
 public:
  explicit WorkerAgentClients(WorkerAgentSetOptions options);
  ~WorkerAgentClients() override;  // Stop()
  WorkerAgentClients(const WorkerAgentClients&) = delete;
  WorkerAgentClients& operator=(const WorkerAgentClients&) = delete;

  // Starts the poll ticker (done by the constructor unless startPolling is false).
  void Start();
  // Stops the ticker and waits for a poll in progress.
  void Stop();

  void Close(const std::string& workerID) override;
  taskweave::Result<schedule::DeployInstanceResponse> DeployInstance(
      const schedule::DeployInstanceRequest& request, const Options& opts = {}) override;
  std::pair<WorkerResources, InstancesResources> GetMetrics() override;
  taskweave::Result<schedule::KillInstanceResponse> KillInstance(
      const std::string& instanceID, const schedule::KillInstanceRequest* request,
      const Options& opts = {}) override;
  taskweave::Result<schedule::Exception> QueryRuntimeException(
      const schedule::QueryExceptionRequest& request, const Options& opts = {}) override;
  void UpdateAddress() override;

  // One poll of every agent (what each tick runs).
  void PollOnce();

  // For tests: the failed-poll count of an agent, the number of clients, the refresh flag.
  int FailedPolls(const std::string& workerID) const;
  std::size_t ClientCount() const;
  bool RefreshPending() const;

 private:
  using ClientPtr = std::shared_ptr<client::WorkerAgentRPC>;
  struct Candidate {
    Resources resources;
    ClientPtr client;
    std::string workerID;
  };

  std::optional<Candidate> SelectWorker(const std::string& instanceID,
                                        const schedule::ResourceMetaData& meta);
  void UpdateWorkerMap();
  // Under the exclusive lock.
  void UpdateWorkerResources(const std::string& workerID,
                             const schedule::GetWorkerMetricsResponse& resp);
  void StoreInstances(const std::string& workerID, const schedule::GetWorkerMetricsResponse& resp);
  functionbus::proxy::workeragentview::WorkerAgentView& View() const;

  WorkerAgentSetOptions options_;
  std::unique_ptr<taskweave::common::concurrency::ElasticExecutor> ownExecutor_;

  mutable std::shared_mutex mutex_;
  WorkerResources workerResources_;
  InstancesResources instancesResources_;
  std::map<std::string, ClientPtr> workerMap_;
  std::map<std::string, std::string> runtimeWorkerMap_;
  std::map<std::string, std::int64_t> pullMetricsCountMap_;
  std::map<std::string, int> failedPullCount_;
  bool refresh_ = true;

  taskweave::common::concurrency::Timer ticker_;
  std::atomic<bool> polling_{false};
  std::mutex pollMutex_;
  std::condition_variable pollDone_;
  bool stopped_ = false;
};

// The set with its poll running (the system's constructor).
std::unique_ptr<WorkerAgentClients> NewWorkerAgentRPCs(WorkerAgentSetOptions options = {});

}  // namespace taskweave::scheduler::localscheduler::workeragents
