/*
 * Connects the worker-agent records in etcd to the worker cache: a Provisioner feeds
 * registry.Sink() with events of kKindWorker, and a WorkerHandler registered for that same kind
 * applies them to the cache.
 */
#include "pkg/worker-manager/reactor/etcdhandler/etcdhandler.h"

#include <memory>
#include <string>

#include "pkg/common/logger/log.h"
#include "pkg/worker-manager/cache/workercache/workercache.h"
#include "pkg/worker-manager/reactor/etcdhandler/workerhandler.h"

namespace taskweave::worker_manager::reactor::etcdhandler {

void PrepareEventSourceAndHandler(eventsource::EventRegistry& registry,
                                  const common::etcd3::EtcdClient& etcd,
                                  cache::workercache::GenericWorkerCache* workers,
                                  eventsource::etcdevents::Provisioner::Options options) {
  registry.RegisterEventSource(std::make_shared<eventsource::etcdevents::Provisioner>(
                                   etcd, std::string(eventsource::etcdevents::kWorkerAgentPrefix),
                                   registry.Sink(), eventsource::kKindWorker, std::move(options)),
                               eventsource::kKindWorker);
  // Checked after the source is registered, so with a null cache the registry still has the source
  // but gets no handler from this call.
  if (workers == nullptr) {
    common::logger::GetLogger().Errorf("failed to get worker cache");
    return;
  }
  registry.RegisterEventHandler(std::make_shared<WorkerHandler>(workers), eventsource::kKindWorker);
}

}  // namespace taskweave::worker_manager::reactor::etcdhandler
