// LocalScheduler: the node-level scheduler of the functiontask process. It decides whether this
// node can take an instance (label affinity, then resources), deploys it on a worker agent of the
// node or forwards the placement to the parent domain scheduler, kills instances, reserves idle
// instances for eviction, keeps the node's resource record current by polling the worker agents
// every tick, reports the node to its domain scheduler (PullMetrics) and registers with the
// global scheduler, whose answer names that domain scheduler.
//
// One read-write lock guards the resource record, the label counts, the deployed instances and
// the reservations. The placement check and the booking after a deployment are separate lock
// sections; remote calls (deploy, kill, metrics, forward, registration) run outside it. The
// domain-scheduler client and its address are swapped together as one shared value. The poll is
// a ticker of the timer service whose ticks run on the executor; registration and eviction run
// as executor tasks. All calls are safe from any thread.
#pragma once

#include <atomic>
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
#include <utility>
#include <vector>

#include "localscheduler_service.pb.h"
#include "pkg/common/concurrency/elastic_executor.h"
#include "pkg/common/concurrency/timer_service.h"
#include "pkg/common/result/result.h"
#include "pkg/common/tls/tls.h"
#include "pkg/common/types/schedule_config.h"
#include "pkg/functionbus/common/schedule_instance_req.h"
#include "pkg/functionbus/proxy/workeragentview/workeragentview.h"
#include "pkg/scheduler/common/resources.h"
#include "pkg/scheduler/localscheduler/etcdmanager/etcdmanager.h"
#include "pkg/scheduler/localscheduler/grpc/client/client.h"
#include "pkg/scheduler/localscheduler/workeragents/workeragents.h"
#include "scheduler_common.pb.h"
#include "worker_agent_service.pb.h"

namespace taskweave::scheduler::localscheduler {

using Resources = scheduler::common::Resources;

// Returned beside a deploy response.
struct DeployRespExtendedParam {
  std::int32_t Code = 0;
  std::string Message;
  bool IsLocalSchedule = false;  // the instance went to a worker agent of this node
  std::string DeployID;          // of a forwarded placement, as the domain scheduler answered
};

// Frees the given amount of memory (in the worker agents' unit) by evicting idle instances.
using EvictInstance = std::function<taskweave::Status(float memory)>;
// The IDs of the instances the node's worker agent reported running in one poll.
using AgentInstances = std::function<void(const std::set<std::string>& instanceIDs)>;

struct ResourceInfo {
  Resources NodeResources;
  std::map<std::string, Resources> InstancesResources;        // usage the agents report
  std::map<std::string, Resources> ReserveSleepingInstances;  // idle instances being evicted
};

// Placement pre-marks and deployed-instance label counts; a missing label counts 0.
struct Label {
  std::map<std::string, std::int32_t> preMarkLabel;
  std::map<std::string, std::int32_t> instanceLabel;
};

class Scheduler {
 public:
  virtual ~Scheduler() = default;
  virtual std::pair<std::optional<schedule::DeployInstanceResponse>, DeployRespExtendedParam>
  DeployInstance(const schedule::DeployInstanceRequest& request,
                 const functionbus::common::ScheduleInstanceReq& req) = 0;
  virtual taskweave::Result<schedule::KillInstanceResponse> KillInstance(
      const std::string& instanceID, const schedule::KillInstanceRequest& request) = 0;
  virtual taskweave::Result<::scheduler::NotifyLocalSchedulerResponse> NotifyLocalScheduler(
      const ::scheduler::NotifyLocalSchedulerRequest& request) = 0;
  virtual taskweave::Result<::scheduler::PullMetricsResponse> PullMetrics(
      const ::scheduler::PullMetricsRequest& request) = 0;
  virtual taskweave::Result<std::string> QueryRuntimeException(const std::string& runtimeID) = 0;
  virtual void RegisterEvictFunc(EvictInstance evict) = 0;
  // Called after each successful poll of a single worker agent; null: not called.
  virtual void RegisterAgentInstancesFunc(AgentInstances fn) { (void)fn; }
  virtual ::scheduler::RegisterWorkerResponse RegisterWorker(
      const ::scheduler::RegisterWorkerRequest& request) = 0;
  virtual void ReleaseSleepingInstance(const std::string& instanceID) = 0;
  // The reserved IDs in rank order, or none when the list cannot cover the amount.
  virtual std::optional<std::vector<std::string>> ReserveSleepingInstance(
      const std::vector<std::string>& instanceIDs, float memory) = 0;
  virtual void UnregisterWorker(const ::scheduler::UnregisterWorkerRequest& request) = 0;
};

struct LocalSchedulerOptions {
  std::string hostName;                // the node's ID
  std::string address;                 // host IP ":" local scheduler port
  std::string globalSchedulerAddress;  // worker manager service ":" global scheduler port
  // The bus's shared schedule section (absent: single-agent mode, defaults). Only read.
  const taskweave::common::types::ScheduleConfig* scheduleConfig = nullptr;
  std::optional<taskweave::common::tls::MutualTLSConfig> mutualTLS;

  taskweave::common::concurrency::TimerService* timers = nullptr;        // null: the process's
  taskweave::common::concurrency::ElasticExecutor* executor = nullptr;   // null: the process's
  functionbus::proxy::workeragentview::WorkerAgentView* view = nullptr;  // null: the process's
  etcdmanager::WorkerRecords* records = nullptr;                         // null: the process's

  std::chrono::nanoseconds tickInterval = std::chrono::seconds(1);
  bool startPolling = true;
  bool startRegistration = true;
  int registerTries = 60;
  std::chrono::nanoseconds registerPause = std::chrono::seconds(3);
  std::chrono::nanoseconds registerTimeout = std::chrono::seconds(180);

  // Seams; the defaults are the system's clients.
  std::function<std::unique_ptr<grpc::client::WorkerAgentRPC>()> newWorkerAgentRPC;
  std::function<std::unique_ptr<workeragents::WorkerAgentRPCs>()> newWorkerAgentRPCs;
  std::function<std::unique_ptr<grpc::client::DomainSchedulerRPC>(const std::string& address)>
      newDomainSchedulerRPC;
  // Drops this node's worker-agent record after 15 failed polls.
  std::function<void()> handleNoHeartbeat;
};

class LocalScheduler final : public Scheduler {
 public:
  explicit LocalScheduler(LocalSchedulerOptions options);
  ~LocalScheduler() override;  // Stop()
  LocalScheduler(const LocalScheduler&) = delete;
  LocalScheduler& operator=(const LocalScheduler&) = delete;

  // Starts the poll ticker and the registration task (done by the constructor as the options
  // say). Stop ends both and waits for the scheduler's own tasks.
  void StartPolling();
  void StartRegistration();
  void Stop();

  std::pair<std::optional<schedule::DeployInstanceResponse>, DeployRespExtendedParam>
  DeployInstance(const schedule::DeployInstanceRequest& request,
                 const functionbus::common::ScheduleInstanceReq& req) override;
  taskweave::Result<schedule::KillInstanceResponse> KillInstance(
      const std::string& instanceID, const schedule::KillInstanceRequest& request) override;
  taskweave::Result<::scheduler::NotifyLocalSchedulerResponse> NotifyLocalScheduler(
      const ::scheduler::NotifyLocalSchedulerRequest& request) override;
  taskweave::Result<::scheduler::PullMetricsResponse> PullMetrics(
      const ::scheduler::PullMetricsRequest& request) override;
  taskweave::Result<std::string> QueryRuntimeException(const std::string& runtimeID) override;
  void RegisterEvictFunc(EvictInstance evict) override;
  void RegisterAgentInstancesFunc(AgentInstances fn) override;
  ::scheduler::RegisterWorkerResponse RegisterWorker(
      const ::scheduler::RegisterWorkerRequest& request) override;
  void ReleaseSleepingInstance(const std::string& instanceID) override;
  std::optional<std::vector<std::string>> ReserveSleepingInstance(
      const std::vector<std::string>& instanceIDs, float memory) override;
  void UnregisterWorker(const ::scheduler::UnregisterWorkerRequest& request) override;

  // The worker-agent view's events ("WorkerAgent-Upd", "WorkerAgent-Del").
  void WorkerAgentCallback(std::string_view event, const etcdmanager::InnerWorkerData& data);

  // One poll (what each tick runs) and one registration attempt.
  void PollOnce();
  taskweave::Status Register();

  // For tests.
  bool SeveralAgents() const { return several_; }
  ResourceInfo GetResourceInfo() const;
  Label GetLabel() const;
  std::set<std::string> InstanceMap() const;
  std::string LeaderAddress() const;
  bool HasDomainScheduler() const;
  int FailedPolls() const { return failedPolls_.load(); }
  std::int64_t PullMetricsCount() const { return pullMetricsCount_.load(); }
  // Waits until no task of the scheduler (eviction, registration) is running.
  void WaitTasks();

 private:
  struct CheckResult {
    int code = 0;
    std::string reason;
  };
  struct DomainLink {
    std::string leaderAddress;
    std::shared_ptr<grpc::client::DomainSchedulerRPC> rpc;
  };

  CheckResult Scheduling(const schedule::DeployInstanceRequest& request, std::int32_t sourceLevel);
  bool AffinityCheck(const schedule::DeployInstanceRequest& request,
                     std::int32_t sourceLevel) const;  // under the lock
  void UpdateMetricsAfterDeploy(const schedule::DeployInstanceRequest& request,
                                const std::string& requestID, bool success);
  void ReleasePreMarks(const schedule::DeployInstanceRequest& request);  // under the lock
  ::scheduler::ForwardScheduleResponse ForwardScheduleToDomainScheduler(
      const schedule::DeployInstanceRequest& request,
      const functionbus::common::ScheduleInstanceReq& req);
  void SetDomainScheduler(const std::string& address);
  std::shared_ptr<const DomainLink> Domain() const;

  void GetMetrics();
  void GetMetricsFromWorkerAgents();
  void TriggerEviction(float actualUsed, float total);
  // Runs fn on the executor, counted by WaitTasks and Stop.
  void RunTask(std::function<void()> fn);
  // Waits d or until Stop; false when stopped.
  bool PauseOrStop(std::chrono::nanoseconds d);

  functionbus::proxy::workeragentview::WorkerAgentView& View() const;
  etcdmanager::WorkerRecords& Records() const;

  LocalSchedulerOptions options_;
  const bool several_;
  taskweave::common::concurrency::TimerService& timers_;
  taskweave::common::concurrency::ElasticExecutor& executor_;

  mutable std::shared_mutex mu_;  // guards resourceInfo_, labelInfo_, instanceMap_
  ResourceInfo resourceInfo_;
  Label labelInfo_;
  std::set<std::string> instanceMap_;
  bool everPolled_ = false;  // the first successful poll replaces the record; later ones merge

  std::unique_ptr<grpc::client::WorkerAgentRPC> workerAgentRPC_;
  std::unique_ptr<workeragents::WorkerAgentRPCs> workerAgentRPCs_;

  mutable std::mutex domainMu_;
  std::shared_ptr<const DomainLink> domain_;

  mutable std::mutex evictMu_;
  EvictInstance evictInstance_;
  AgentInstances agentInstances_;  // guarded by evictMu_

  // Touched by the poll task only (and read by tests).
  std::atomic<std::int64_t> pullMetricsCount_{0};
  std::atomic<int> failedPolls_{0};
  bool printPullingMetricsErrorLog_ = true;

  taskweave::common::concurrency::Timer ticker_;
  std::mutex taskMu_;
  std::condition_variable taskCv_;
  bool polling_ = false;
  bool stopped_ = false;
  int tasks_ = 0;
};

// The scheduler with its poll and registration started (the system's constructor).
std::unique_ptr<LocalScheduler> NewScheduler(LocalSchedulerOptions options);

}  // namespace taskweave::scheduler::localscheduler
