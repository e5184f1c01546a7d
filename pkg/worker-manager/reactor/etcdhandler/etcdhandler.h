// The etcd part of the event drive with resource management "etcd": the worker-agent records
// of "/zd/workeragent/" as the "Worker" source, handled by a WorkerHandler over the worker
// cache.
#pragma once

#include "pkg/common/etcd3/client.h"
#include "pkg/worker-manager/cache/workercache/workercache.h"
#include "pkg/worker-manager/eventsource/etcdevents/etcdevents.h"
#include "pkg/worker-manager/eventsource/event.h"

namespace taskweave::worker_manager::reactor::etcdhandler {

// Registers the "Worker" source, and its handler over workers when there is one (else logs
// "failed to get worker cache").
void PrepareEventSourceAndHandler(eventsource::EventRegistry& registry,
                                  const common::etcd3::EtcdClient& etcd,
                                  cache::workercache::GenericWorkerCache* workers,
                                  eventsource::etcdevents::Provisioner::Options options = {});

}  // namespace taskweave::worker_manager::reactor::etcdhandler
