// The node source of the worker manager's reactor: every change of a node that the node informer
// sees becomes an Event of kind "K8sNode" in the reactor's sink. Also the informer handler that
// the pod source shares: it turns the informer's add, update and delete notifications into
// "Added", "Updated" and "Deleted" events keyed by the object's namespace and name.
//
// The informer calls the handler on its own thread; the handler only adds to the sink. A
// deletion noticed only on a relist (its final state unknown) is delivered as "Deleted" with the
// last state the informer cached, so that a node or pod deleted while the watch was down does
// not stay in the worker manager's caches.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/common/k8sclient/informer/informer.h"
#include "pkg/worker-manager/eventsource/event.h"

namespace taskweave::worker_manager::eventsource::nodeevents {

// Queues an Event {sourceType, event type, kind, key, the object (the new state of an update)}
// per notification; an object without a key is dropped. sink must outlive the informer's calls.
common::k8sclient::informer::ResourceEventHandler QueueingHandler(EventSink& sink,
                                                                  std::string sourceType,
                                                                  std::string kind);

// The Kubernetes object of an event when it is one of that kind ("Node", "Pod"): a JSON object
// whose "kind" is that kind or absent (list items carry none); else null.
const nlohmann::json* KubeObjectOf(const Event& event, std::string_view kind);
// The type of an event's object as log lines name it.
std::string ObjectTypeName(const Event& event);

class Provisioner : public EventProvisioner {
 public:
  Provisioner(EventSink& sink,
              std::shared_ptr<common::k8sclient::informer::SharedInformer> informer);

  // Attaches the handler to the informer (which its owner starts) and returns Ok.
  Status Start(common::concurrency::StopSignal stop) override;
  // Stops the informer (its thread joined), which delivers through the handler Start attached.
  void Stop() override;

  EventSink& SinkQueue;
  std::shared_ptr<common::k8sclient::informer::SharedInformer> NodeInformer;
  const std::string SourceType{kSourceKubernetes};
  const std::string Kind{kKindK8sNode};
};

}  // namespace taskweave::worker_manager::eventsource::nodeevents
