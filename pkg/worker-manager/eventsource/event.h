// Event: one change seen by an event source of the worker manager's reactor (an etcd key put or
// deleted, a Kubernetes node or pod added, updated or deleted), handed to the handler of its kind.
// The reactor's queue holds only (Kind, KeyRef): events of one key are handled one at a time, in
// arrival order, and the handler gets the latest state of that key when it runs.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <variant>

#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/etcd3/watch.h"
#include "pkg/common/result/result.h"

namespace taskweave::worker_manager::eventsource {

inline constexpr const char* kSourceEtcd = "ETCD";
inline constexpr const char* kSourceKubernetes = "kubernetes";

inline constexpr const char* kEventAdded = "Added";
inline constexpr const char* kEventUpdated = "Updated";
inline constexpr const char* kEventDeleted = "Deleted";

inline constexpr const char* kKindFunctionRepo = "FunctionRepo";
inline constexpr const char* kKindWorker = "Worker";
inline constexpr const char* kKindK8sNode = "K8sNode";
inline constexpr const char* kKindK8sPod = "k8sPod";
// The bus's routes of instances under "/zd/instance/".
inline constexpr const char* kKindInstanceRoute = "InstanceRoute";

// A Kubernetes object as the informer caches it (a node or a pod; for a deletion, its last
// known state).
using KubeObject = std::shared_ptr<const nlohmann::json>;

struct Event {
  std::string SourceType;  // kSourceEtcd or kSourceKubernetes
  std::string EventType;   // kEventAdded, kEventUpdated or kEventDeleted
  std::string Kind;        // selects the handler
  std::string KeyRef;      // the etcd key, or "namespace/name" (the name alone for nodes)
  // The etcd watch event (type, key, value, previous value, revision) or the Kubernetes object.
  std::variant<std::monostate, common::etcd3::Event, KubeObject> Object;
};

// A source of events: Start begins delivering into the queue it was given and returns at once;
// Stop returns once nothing of it delivers any more (its owner's queue may go right after).
class EventProvisioner {
 public:
  virtual ~EventProvisioner() = default;
  virtual Status Start(common::concurrency::StopSignal stop) = 0;
  virtual void Stop() {}
};

// Called from many reactor workers at once, never twice at once for one (Kind, KeyRef). An error
// makes the reactor retry the key later; a handler that logs a problem and returns Ok ends it.
class EventHandler {
 public:
  virtual ~EventHandler() = default;
  virtual Status HandleEvent(const Event& event) = 0;
};

// Where sources deliver: the reactor keeps the latest event of each (Kind, KeyRef) and queues
// the key; safe from any thread, never blocks on a handler.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void Add(Event event) = 0;
};

// What a preparation step registers with: the reactor implements it; tests pass a fake.
// A second registration under one name or kind replaces the first.
class EventRegistry {
 public:
  virtual ~EventRegistry() = default;
  virtual void RegisterEventSource(std::shared_ptr<EventProvisioner> source,
                                   const std::string& name) = 0;
  virtual void RegisterEventHandler(std::shared_ptr<EventHandler> handler,
                                    const std::string& kind) = 0;
  virtual EventSink& Sink() = 0;
};

}  // namespace taskweave::worker_manager::eventsource
