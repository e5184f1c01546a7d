// SharedInformer: a cache of one kind of object kept in step with the API server, and the
// handlers told about each change. Its reflector lists the objects, then watches from the
// list's resourceVersion, watches again when a stream ends and lists again when the version
// has expired (410); a relist tells handlers about objects that vanished in the gap as
// deletions whose final state is unknown (the tombstone carries the last state cached). Every
// resync period each cached object is handed to OnUpdate again.
//
// Threads: Run starts one reflector thread; resyncs run on the timer service. Handlers are
// called one at a time (never concurrently), so they must be short: typically they put a key
// into a work queue. A handler added after the cache has filled gets an add per cached object.
// Cache reads are safe from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pkg/common/concurrency/timer_service.h"
#include "pkg/common/k8sclient/client.h"

namespace taskweave::common::k8sclient::informer {

using ObjectPtr = std::shared_ptr<const nlohmann::json>;

struct ResourceEventHandler {
  std::function<void(const ObjectPtr&)> OnAdd;
  std::function<void(const ObjectPtr& oldObj, const ObjectPtr& newObj)> OnUpdate;
  // finalStateUnknown: the deletion was noticed on a relist, obj is the last state cached.
  std::function<void(const ObjectPtr& obj, bool finalStateUnknown)> OnDelete;
};

struct InformerOptions {
  std::string ns;  // empty: all namespaces
  std::string labelSelector;
  std::string fieldSelector;
  concurrency::Clock::Duration resync{0};                                 // 0: no resync
  concurrency::Clock::Duration backoff = std::chrono::milliseconds(200);  // after a failure
  int watchTimeoutSeconds = 300;
  concurrency::TimerService* timers = nullptr;  // null: the process-wide service
};

// The handler seen through a filter: only objects that pass reach it. An update whose old state
// passes and whose new state does not arrives as a delete of the old state, the reverse as an
// add of the new state; an update where both pass stays an update.
ResourceEventHandler FilteringResourceEventHandler(
    std::function<bool(const nlohmann::json&)> filter, ResourceEventHandler handler);

class SharedInformer {
 public:
  SharedInformer(std::shared_ptr<Client> client, const Resource& resource,
                 InformerOptions options = {});
  ~SharedInformer();  // Stop
  SharedInformer(const SharedInformer&) = delete;
  SharedInformer& operator=(const SharedInformer&) = delete;

  void AddEventHandler(ResourceEventHandler handler);
  // Starts the reflector (once; not after Stop).
  void Run();
  // Ends the reflector and the resync; handlers are not called afterwards. Safe to call from
  // several threads at once (not from a handler).
  void Stop();
  // True once the first list has been put into the cache.
  bool HasSynced() const { return synced_.load(); }
  // Waits until synced, the timeout passes or Stop; true when synced.
  bool WaitForCacheSync(std::chrono::milliseconds timeout);

  // The key of an object: "namespace/name", or "name" without a namespace.
  static std::string KeyOf(const nlohmann::json& obj);
  std::vector<ObjectPtr> List() const;
  ObjectPtr GetByKey(const std::string& key) const;
  std::string LastSyncResourceVersion() const;

 private:
  void Loop(std::stop_token stop);
  // Lists and replaces the cache; false on failure.
  bool Relist();
  // Applies one watch event.
  void Apply(const WatchEvent& ev);
  void Resync();
  bool Sleep(std::stop_token stop, concurrency::Clock::Duration d);

  std::shared_ptr<Client> client_;
  Resource resource_;
  InformerOptions options_;
  concurrency::TimerService& timers_;

  mutable std::mutex cacheMu_;
  std::unordered_map<std::string, ObjectPtr> cache_;
  std::string resourceVersion_;

  std::mutex handlersMu_;  // held while a handler runs
  std::vector<ResourceEventHandler> handlers_;
  bool stopped_ = false;

  std::mutex watchMu_;
  std::condition_variable_any wake_;
  Watcher* watcher_ = nullptr;

  std::atomic<bool> synced_{false};
  bool stopping_ = false;           // under watchMu_: ends WaitForCacheSync
  concurrency::Timer resyncTimer_;  // under watchMu_
  std::jthread thread_;             // under watchMu_; Stop moves it out and joins it
  std::mutex stopMu_;               // held through a whole Stop
};

}  // namespace taskweave::common::k8sclient::informer
