// The part of the event drive every leader has: the function metadata records of
// "/zd/functions/business/" as the "FunctionRepo" source, handled by a FunctionRepoHandler over
// the function service manager; with an instance manager also the bus's routes under
// "/zd/instance/" as the "InstanceRoute" source, so that an instance whose route goes is removed.
#pragma once

#include "pkg/common/etcd3/client.h"
#include "pkg/worker-manager/eventsource/etcdevents/etcdevents.h"
#include "pkg/worker-manager/eventsource/event.h"
#include "pkg/worker-manager/functionservicemanager/functionservicemanager.h"
#include "pkg/worker-manager/instancemanager/instancemanager.h"

namespace taskweave::worker_manager::reactor::basichandler {

// Registers the "FunctionRepo" source, and its handler over functionServices when there is one
// (else logs "failed to get function service manager"); with instanceManager the
// "InstanceRoute" source and its handler.
void PrepareEventSourceAndHandler(eventsource::EventRegistry& registry,
                                  const common::etcd3::EtcdClient& etcd,
                                  functionservicemanager::FunctionServiceManager* functionServices,
                                  eventsource::etcdevents::Provisioner::Options options = {},
                                  instancemanager::InstanceManager* instanceManager = nullptr);

}  // namespace taskweave::worker_manager::reactor::basichandler
