// The process-wide instance manager: chosen once at start by the configuration's
// functionCapability (2: the shared-pod manager, otherwise the legacy one) and reached through
// ProcessInstanceManager afterwards. Safe from any thread.
#pragma once

#include <functional>
#include <memory>

#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/result/result.h"
#include "pkg/worker-manager/instancemanager/instancemanager.h"

namespace taskweave::worker_manager::workeradaptor {
class WorkerAdaptor;
}
namespace taskweave::worker_manager::cache::instancecache {
class GenericInstanceCache;
}

namespace taskweave::worker_manager::instancemanager {

// Starts the global scheduler server's run loop as a task (empty: nothing to start).
using GlobalServerStart = std::function<void()>;

// What the shared-pod manager needs to be made; it starts its own resource-group loop on stop.
struct SharedPodDeps {
  workeradaptor::WorkerAdaptor* adaptor = nullptr;
  cache::instancecache::GenericInstanceCache* instances = nullptr;
  GlobalServerStart globalServer;
  common::concurrency::StopSignal stop;
};
using SharedPodFactory =
    std::function<Result<std::unique_ptr<InstanceManager>>(const SharedPodDeps& deps)>;

// Reads the configuration and makes the process-wide manager from the process-wide worker
// adaptor and instance cache; with functionCapability 2 through sharedPod ("shared-pod instance
// manager is not available" when none is given). A later call keeps the first manager.
Status InitInstanceManager(common::concurrency::StopSignal stop, GlobalServerStart globalServer,
                           const SharedPodFactory& sharedPod);

// The process-wide manager, or null before InitInstanceManager succeeded.
InstanceManager* ProcessInstanceManager();

// Replaces the process-wide manager (tests of its users); null: none. Returns the previous one.
std::unique_ptr<InstanceManager> SetProcessInstanceManagerForTest(
    std::unique_ptr<InstanceManager> manager);

}  // namespace taskweave::worker_manager::instancemanager
