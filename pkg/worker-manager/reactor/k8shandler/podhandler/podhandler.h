// The reactor's handler of pod events (kind "k8sPod", pods labelled "isPoolPod"). Every such pod
// goes to the pool manager (AddPod, UpdatePod, DeletePod); a pod that has left its pool
// ("isPoolPod" not "true") is a worker and is kept in step with the worker cache; a dynamic
// worker pod ("type" "dynamic", one per node) is watched through its life and replaced when it
// fails or goes.
//
// HandleEvent is called from many reactor workers at once (never twice at once for one pod). The
// handler's lock serialises the dynamic-pod decisions; the status table, the node cache, the pool
// manager and the worker cache have their own locks. Replacements run as background tasks, which
// the destructor waits for.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "pkg/common/concurrency/task_group.h"
#include "pkg/common/k8sclient/client.h"
#include "pkg/common/k8sclient/informer/informer.h"
#include "pkg/worker-manager/eventsource/event.h"

namespace taskweave::worker_manager::cache::nodecache {
class NodeCache;
}
namespace taskweave::worker_manager::cache::workercache {
class GenericWorkerCache;
}
namespace taskweave::worker_manager::poolmanager {
class PoolMgr;
}
namespace taskweave::worker_manager::workeradaptor {
class WorkerAdaptor;
}

namespace taskweave::worker_manager::reactor::k8shandler::podhandler {

inline constexpr const char* kStatusReady = "ready";
inline constexpr const char* kStatusUnReady = "unReady";
inline constexpr const char* kStatusDeleting = "deleting";

// The status of each dynamic worker pod by pod name. Safe from any thread.
class PodStatus {
 public:
  void updateWorkerStatus(const std::string& pod, const std::string& status);
  // "" when the pod has none.
  std::string getWorkerStatus(const std::string& pod) const;
  void deleteWorkerStatus(const std::string& pod);
  std::size_t Size() const;

  // The table of the process, which lives as long as it.
  static PodStatus& Process();

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::string> status_;
};

// What the handler acts on; not owned, and it must outlive the handler. A null worker adaptor or
// worker cache disables what needs it.
struct Deps {
  poolmanager::PoolMgr* poolManager = nullptr;
  workeradaptor::WorkerAdaptor* workerAdaptor = nullptr;
  cache::workercache::GenericWorkerCache* workerCache = nullptr;
  std::shared_ptr<common::k8sclient::informer::SharedInformer> podLister;  // kept, not read
  cache::nodecache::NodeCache* nodeCache = nullptr;                        // null: the process's
  PodStatus* status = nullptr;                                             // null: the process's
};

class PodHandler : public eventsource::EventHandler {
 public:
  explicit PodHandler(Deps deps);
  ~PodHandler() override;  // waits for the handler's tasks
  PodHandler(const PodHandler&) = delete;
  PodHandler& operator=(const PodHandler&) = delete;

  Status HandleEvent(const eventsource::Event& event) override;
  // Waits for the tasks started so far (tests).
  void Drain() { tasks_.Wait(); }

 private:
  void ListenDynamicPodLife(const common::k8sclient::Object& pod, const std::string& eventType);
  void Reboot(const std::string& podName, const std::string& nodeName,
              const std::string& eventType);
  void HandlePoolPod(const common::k8sclient::Object& pod, const std::string& eventType);
  void HandleNonPoolPod(const common::k8sclient::Object& pod, const std::string& eventType);
  bool DynamicEnable() const;

  Deps deps_;
  std::mutex mu_;  // the dynamic-pod decisions
  common::concurrency::TaskGroup tasks_;
};

// The handler, or null (logged "failed to get pool manager") without a pool manager.
std::shared_ptr<PodHandler> NewEventHandler(Deps deps);

}  // namespace taskweave::worker_manager::reactor::k8shandler::podhandler
