// WorkerHandler: keeps the worker cache in step with the worker-agent records of this zone
// under "/zd/workeragent/" (resource management "etcd"): a put adds the worker (a known worker
// keeps its entry), a delete removes it with its instances. Keeps no state of its own: called
// from many reactor workers at once; the worker cache has its own lock.
#pragma once

#include "pkg/common/result/result.h"
#include "pkg/worker-manager/cache/workercache/workercache.h"
#include "pkg/worker-manager/eventsource/event.h"

namespace taskweave::worker_manager::reactor::etcdhandler {

class WorkerHandler final : public eventsource::EventHandler {
 public:
  explicit WorkerHandler(cache::workercache::GenericWorkerCache* workerCache)
      : workerCache_(workerCache) {}

  Status HandleEvent(const eventsource::Event& event) override;

 private:
  Status Add(const eventsource::Event& event);
  Status Delete(const eventsource::Event& event);

  cache::workercache::GenericWorkerCache* const workerCache_;
};

}  // namespace taskweave::worker_manager::reactor::etcdhandler
