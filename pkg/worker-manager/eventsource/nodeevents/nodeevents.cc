/*
 * Connects an informer to the reactor's sink and lets handlers read the objects back out of the
 * events. Start attaches a handler made by QueueingHandler, and from then on each notification
 * passes through its Target into the sink. KubeObjectOf and ObjectTypeName serve the receiving
 * end: one yields the JSON of an event if it fits a kind, the other names what the event holds.
 */
#include "pkg/worker-manager/eventsource/nodeevents/nodeevents.h"

#include <nlohmann/json.hpp>

#include "pkg/common/logger/log.h"

namespace taskweave::worker_manager::eventsource::nodeevents {

namespace informer = common::k8sclient::informer;

informer::ResourceEventHandler QueueingHandler(EventSink& sink, std::string sourceType,
                                               std::string kind) {
  struct Target {
    EventSink& sink;
    std::string sourceType;
    std::string kind;
    void Queue(const char* eventType, const informer::ObjectPtr& obj) const {
      if (obj == nullptr) return;
      std::string key = informer::SharedInformer::KeyOf(*obj);
      if (key.empty()) return;
      sink.Add(Event{sourceType, eventType, kind, std::move(key), KubeObject(obj)});
    }
  };
  // The callbacks share one Target, so its strings live as long as the last callback, whatever
  // becomes of the source. The sink is held by reference only.
  auto t = std::make_shared<const Target>(Target{sink, std::move(sourceType), std::move(kind)});
  informer::ResourceEventHandler h;
  h.OnAdd = [t](const informer::ObjectPtr& obj) { t->Queue(kEventAdded, obj); };
  h.OnUpdate = [t](const informer::ObjectPtr&, const informer::ObjectPtr& newObj) {
    t->Queue(kEventUpdated, newObj);
  };
  h.OnDelete = [t](const informer::ObjectPtr& obj, bool) { t->Queue(kEventDeleted, obj); };
  return h;
}

const nlohmann::json* KubeObjectOf(const Event& event, std::string_view kind) {
  const auto* obj = std::get_if<KubeObject>(&event.Object);
  if (obj == nullptr || *obj == nullptr || !(*obj)->is_object()) return nullptr;
  // A "kind" that is present must be a string equal to the one asked for. An object without one
  // passes for either kind, so callers can't tell a bare pod from a bare node.
  auto k = (*obj)->find("kind");
  if (k != (*obj)->end() && !(k->is_string() && k->get<std::string>() == kind)) return nullptr;
  return obj->get();
}

std::string ObjectTypeName(const Event& event) {
  if (std::holds_alternative<std::monostate>(event.Object)) return "<nil>";
  if (std::holds_alternative<common::etcd3::Event>(event.Object)) return "etcd watch event";
  const auto& obj = std::get<KubeObject>(event.Object);
  if (obj == nullptr) return "<nil>";
  // A JSON string, for example, gives "json string".
  if (!obj->is_object()) return std::string("json ") + obj->type_name();
  auto k = obj->find("kind");
  return k != obj->end() && k->is_string() ? k->get<std::string>() : std::string("object");
}

Provisioner::Provisioner(EventSink& sink, std::shared_ptr<informer::SharedInformer> informer)
    : SinkQueue(sink), NodeInformer(std::move(informer)) {}

void Provisioner::Stop() { NodeInformer->Stop(); }

Status Provisioner::Start(common::concurrency::StopSignal) {
  NodeInformer->AddEventHandler(QueueingHandler(SinkQueue, SourceType, Kind));
  common::logger::GetLogger().Debugf("starting node informer...");
  return Ok();
}

}  // namespace taskweave::worker_manager::eventsource::nodeevents
