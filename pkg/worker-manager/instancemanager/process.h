// The process-wide instance manager: a view of the running worker manager's (the shared-pod
// manager with functionCapability 2, otherwise the legacy one), null when none. Safe from any
// thread.
#pragma once

#include "pkg/worker-manager/instancemanager/instancemanager.h"

namespace taskweave::worker_manager::instancemanager {

InstanceManager* ProcessInstanceManager();
void SetProcessInstanceManager(InstanceManager* manager);
void ClearProcessInstanceManager(const InstanceManager* manager);

}  // namespace taskweave::worker_manager::instancemanager
