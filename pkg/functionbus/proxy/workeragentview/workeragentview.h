// WorkerAgentView: the node's own worker agents (the processes that start runtimes here) and
// which of them hosts which instance. Agents announce themselves as worker-agent records in
// etcd; the view reads those records when it lacks a usable agent and dials each to see which
// answer. Records of other nodes (another NODE_ID) never enter it.
//
// One lock guards the agent map and another the instance map; no call holds both. The lookup
// that reads etcd and dials runs with the agent lock held for writing. Events go to the
// registered callback in the caller's task after the lock is released. Deletions of the records
// of unreachable agents run on the context's executor; the destructor waits for them. All calls
// are safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/common/result/result.h"
#include "pkg/common/types/registrations.h"
#include "pkg/functionbus/common/bus_context.h"

namespace taskweave::common::gofmt {
class Fields;
}

namespace taskweave::functionbus::proxy::workeragentview {

using InnerWorkerData = taskweave::common::types::InnerWorkerData;

inline constexpr std::string_view kWorkerAgentPrefix = "/zd/workeragent";
inline constexpr std::string_view kWorkerAgentUpd = "WorkerAgent-Upd";
inline constexpr std::string_view kWorkerAgentDel = "WorkerAgent-Del";

struct WorkerAgent {
  std::string WorkerAgentID;
  std::string IP;
  std::string Port;
  friend bool operator==(const WorkerAgent&, const WorkerAgent&) = default;
};

// A record in the text form of the log lines ("%+v": {IP:... Port:... ...}).
struct WorkerDataText {
  static constexpr std::string_view kGoTypeName = "types.InnerWorkerData";
  const InnerWorkerData& data;
  void FormatFields(taskweave::common::gofmt::Fields& f) const;
};

// ID, IP and port of one agent; all empty when there is none.
struct WorkerAddr {
  std::string ID;
  std::string IP;
  std::string Port;
  bool Empty() const { return ID.empty() || IP.empty() || Port.empty(); }
  friend bool operator==(const WorkerAddr&, const WorkerAddr&) = default;
};

// Called with "WorkerAgent-Upd" or "WorkerAgent-Del" and the record.
using WorkerCallBack = std::function<void(std::string_view event, const InnerWorkerData& data)>;

struct WorkerAgentViewOptions {
  // The longest wait of the dial that tests whether an agent answers.
  std::chrono::milliseconds quickDialTimeout{2000};
};

// The records under "/zd/workeragent" whose NodeID is the context's NODE_ID, in etcd's order;
// empty when the read fails (one try, logged). Undecodable values are skipped.
std::vector<InnerWorkerData> GetLocalWorkerData(
    functionbus::common::BusContext& ctx = functionbus::common::BusContext::Process());

class WorkerAgentView {
 public:
  explicit WorkerAgentView(functionbus::common::BusContext& ctx,
                           WorkerAgentViewOptions options = {});
  ~WorkerAgentView();
  WorkerAgentView(const WorkerAgentView&) = delete;
  WorkerAgentView& operator=(const WorkerAgentView&) = delete;

  // A record of this node written to etcd / about to be deleted: stored / removed, then the
  // event. Records of other nodes are ignored.
  void AddWorker(const InnerWorkerData& data);
  void DeleteWorker(const InnerWorkerData& data);

  // The agent to use: from memory when exactly one is known, else from etcd (dialling each of
  // the node's agents; those that do not answer are dropped with their records).
  WorkerAddr GetLocalWorkerAddr();
  // A copy of the known agents; when none is known, the node's records are adopted undialled.
  std::map<std::string, WorkerAgent> GetAllLocalWorkerAddresses();
  // Drops the agents that do not answer a dial.
  void DeleteUselessWorkerAddr();

  // The IP of the agent hosting the instance, or empty.
  std::string GetWorkerIPByInstanceID(const std::string& instanceID);
  void SetInstanceWorkerMap(const std::string& instanceID, const std::string& workerID);
  void DelInstanceWorkerMap(const std::string& instanceID);

  void RegisterWorkerCallBack(WorkerCallBack callBack);

  // Deletes this node's records from etcd (all deletions done when it returns) and forgets
  // every agent.
  void ClearOldWorkerAgents();

  // Prefix reads of etcd made so far (for tests and metrics).
  std::uint64_t EtcdReads() const { return etcdReads_.load(std::memory_order_relaxed); }
  functionbus::common::BusContext& Context() const { return ctx_; }

 private:
  std::vector<InnerWorkerData> ReadLocalData();
  // Runs with agentMutex_ held for writing.
  WorkerAddr GetWorkerAgentAddress();
  taskweave::Status Dial(const InnerWorkerData& data);
  void DeleteRecordAsync(const InnerWorkerData& data);
  void DeleteRecord(const InnerWorkerData& data);
  WorkerCallBack CallBack() const;

  functionbus::common::BusContext& ctx_;
  const WorkerAgentViewOptions options_;

  mutable std::shared_mutex agentMutex_;
  std::unordered_map<std::string, WorkerAgent> localWorkerAgent_;
  mutable std::shared_mutex mapMutex_;
  std::unordered_map<std::string, std::string> instanceWorkerMap_;
  mutable std::mutex callBackMutex_;
  WorkerCallBack workerAgentCallBack_;

  // Set when an agent was found in memory; cleared when etcd gave no usable agent, so that the
  // messages about a missing agent appear once per outage.
  std::atomic<bool> logLatch_{true};
  std::atomic<std::uint64_t> etcdReads_{0};

  std::mutex pendingMutex_;
  std::condition_variable pendingDone_;
  int pendingDeletes_ = 0;
};

// The process's view over BusContext::Process(), made on first use.
WorkerAgentView& GetWorkerView();

}  // namespace taskweave::functionbus::proxy::workeragentview
