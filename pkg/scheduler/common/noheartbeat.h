// The handling of a local worker agent that stopped answering resource polls.
#pragma once

#include "pkg/scheduler/localscheduler/etcdmanager/etcdmanager.h"

namespace taskweave::scheduler::common {

// Unregisters the agent the view names for this node (its etcd record and view entry); an
// empty agent ID is only logged.
void HandleNoHeartbeat(localscheduler::etcdmanager::WorkerRecords& records =
                           localscheduler::etcdmanager::GetWorkerRecords());

}  // namespace taskweave::scheduler::common
