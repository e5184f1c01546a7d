// The pod source of the worker manager's reactor: changes of the pods that carry the label
// "isPoolPod" (whatever its value) become Events of kind "k8sPod". The informer watches every
// namespace; a pod that gains the label arrives as "Added", one that loses it as "Deleted".
// Threads as in nodeevents.h.
#pragma once

#include <memory>
#include <string>

#include "pkg/common/k8sclient/informer/informer.h"
#include "pkg/worker-manager/eventsource/event.h"

namespace taskweave::worker_manager::eventsource::podevents {

class Provisioner : public EventProvisioner {
 public:
  // ns: the configured worker namespace (kept, not used to filter).
  Provisioner(std::string ns, EventSink& sink,
              std::shared_ptr<common::k8sclient::informer::SharedInformer> informer);

  // Attaches the filtered handler to the informer (which its owner starts) and returns Ok.
  Status Start(common::concurrency::StopSignal stop) override;
  // Stops the informer (its thread joined), which delivers through the handler Start attached.
  void Stop() override;

  const std::string Namespace;
  EventSink& SinkQueue;
  std::shared_ptr<common::k8sclient::informer::SharedInformer> PodInformer;
  const std::string SourceType{kSourceKubernetes};
  const std::string Kind{kKindK8sPod};
};

}  // namespace taskweave::worker_manager::eventsource::podevents
