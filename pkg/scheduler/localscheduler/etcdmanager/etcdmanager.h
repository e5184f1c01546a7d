// WorkerRecords: publishes this node's worker agents in etcd and keeps the worker-agent view in
// step. A registration first removes the node's earlier records (so a node has one agent
// record), then writes the new one and adds it to the view; an unregistration removes the view
// entry and exactly the agent's key.
//
// RegisterWorkerData and UnregisterWorkerData make up to 3 attempts, one at a time through the
// object's lock, pausing 100 ms outside it. Register and UnRegister are single attempts without
// the lock. All calls are safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "pkg/common/result/result.h"
#include "pkg/common/types/registrations.h"
#include "pkg/functionbus/proxy/workeragentview/workeragentview.h"

namespace taskweave::scheduler::localscheduler::etcdmanager {

using InnerWorkerData = taskweave::common::types::InnerWorkerData;
using WorkerAgentView = taskweave::functionbus::proxy::workeragentview::WorkerAgentView;

struct WorkerRecordsOptions {
  int attempts = 3;
  std::chrono::nanoseconds pause = std::chrono::milliseconds(100);
  // Takes the pauses between attempts (a test records them instead).
  std::function<void(std::chrono::nanoseconds)> sleep = [](std::chrono::nanoseconds d) {
    std::this_thread::sleep_for(d);
  };
};

class WorkerRecords {
 public:
  explicit WorkerRecords(WorkerAgentView& view, WorkerRecordsOptions options = {});

  taskweave::Status RegisterWorkerData(const InnerWorkerData& data);
  taskweave::Status UnregisterWorkerData(const std::string& workerAgentID);
  taskweave::Status Register(const InnerWorkerData& data);
  taskweave::Status UnRegister(const std::string& workerAgentID);

  WorkerAgentView& View() const { return view_; }

 private:
  taskweave::Status PutWorkerData(const InnerWorkerData& data);
  taskweave::Result<InnerWorkerData> GetWorkerData(const std::string& workerAgentID);
  taskweave::Status DeleteWorkerData(const InnerWorkerData& data);

  WorkerAgentView& view_;
  const WorkerRecordsOptions options_;
  std::mutex mutex_;
};

// The process's records over the process's worker-agent view.
WorkerRecords& GetWorkerRecords();
taskweave::Status RegisterWorkerData(const InnerWorkerData& data);
taskweave::Status UnregisterWorkerData(const std::string& workerAgentID);
taskweave::Status UnRegister(const std::string& workerAgentID);

}  // namespace taskweave::scheduler::localscheduler::etcdmanager
