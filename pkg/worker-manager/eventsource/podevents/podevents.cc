/*
 * Attaches the node source's queueing handler to the pod informer behind a filter, so that only
 * pods passing IsWorkerPod reach the sink, as events of kind "k8sPod". Start only registers the
 * handler, while Stop ends the informer itself.
 */
#include "pkg/worker-manager/eventsource/podevents/podevents.h"

#include <nlohmann/json.hpp>

#include "pkg/common/logger/log.h"
#include "pkg/worker-manager/eventsource/nodeevents/nodeevents.h"
#include "pkg/worker-manager/utils/kube.h"

namespace taskweave::worker_manager::eventsource::podevents {

namespace informer = common::k8sclient::informer;

Provisioner::Provisioner(std::string ns, EventSink& sink,
                         std::shared_ptr<informer::SharedInformer> informer)
    : Namespace(std::move(ns)), SinkQueue(sink), PodInformer(std::move(informer)) {}

void Provisioner::Stop() { PodInformer->Stop(); }

Status Provisioner::Start(common::concurrency::StopSignal) {
  // The filter tests is_object first, so IsWorkerPod is given JSON objects only.
  PodInformer->AddEventHandler(informer::FilteringResourceEventHandler(
      [](const nlohmann::json& obj) { return obj.is_object() && utils::IsWorkerPod(obj); },
      nodeevents::QueueingHandler(SinkQueue, SourceType, Kind)));
  common::logger::GetLogger().Debugf("starting pod informer...");
  return Ok();
}

}  // namespace taskweave::worker_manager::eventsource::podevents
