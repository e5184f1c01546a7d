// The process-wide cluster API client of the worker-manager module, as far as the global
// scheduler needs it: made on the first call only (in-cluster configuration, else the
// kubeconfig), 30 requests per second with a burst of 40 and the given request time-out when
// it is not negative. Null when the configuration cannot be loaded or the client cannot be
// made (both logged); every later call answers the same. Safe from any thread.
#pragma once

#include <chrono>
#include <memory>

#include "pkg/common/k8sclient/client.h"

namespace taskweave::scheduler::globalscheduler {

std::shared_ptr<taskweave::common::k8sclient::Client> GetKubernetesClient(
    std::chrono::seconds timeout = std::chrono::seconds(-1));

}  // namespace taskweave::scheduler::globalscheduler
