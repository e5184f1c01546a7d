/*
 * Looks up this node's worker agent in the view and unregisters it by ID, logging failures.
 */
#include "pkg/scheduler/common/noheartbeat.h"

#include "pkg/common/logger/log.h"

namespace taskweave::scheduler::common {

void HandleNoHeartbeat(localscheduler::etcdmanager::WorkerRecords& records) {
  auto& log = taskweave::common::logger::GetLogger();
  const auto addr = records.View().GetLocalWorkerAddr();
  if (addr.ID.empty()) {
    log.Errorf("failed to get valid workerAgentID, error: workerAgentID is empty");
    return;
  }
  // Nothing is returned or retried here, so a caller cannot tell a failed removal from a
  // successful one.
  if (auto st = records.UnregisterWorkerData(addr.ID); !st) {
    log.Errorf("failed to unregister worker data from etcd, workerID: %s, error: %s", addr.ID,
               st.error());
  }
}

}  // namespace taskweave::scheduler::common
