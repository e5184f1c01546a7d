// The part of the event drive every leader has: the function metadata records of
// "/zd/functions/business/" as the "FunctionRepo" source, handled by a FunctionRepoHandler over
// the process's function service manager.
#pragma once

#include "pkg/common/etcd3/client.h"
#include "pkg/worker-manager/eventsource/etcdevents/etcdevents.h"
#include "pkg/worker-manager/eventsource/event.h"

namespace taskweave::worker_manager::reactor::basichandler {

// Registers the "FunctionRepo" source, and its handler when the process has a function service
// manager (else logs "failed to get function service manager").
void PrepareEventSourceAndHandler(eventsource::EventRegistry& registry,
                                  const common::etcd3::EtcdClient& etcd,
                                  eventsource::etcdevents::Provisioner::Options options = {});

}  // namespace taskweave::worker_manager::reactor::basichandler
