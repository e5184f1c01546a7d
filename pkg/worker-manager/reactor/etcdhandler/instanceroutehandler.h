// InstanceRouteHandler: follows the bus's routes of the worker manager's instances under
// "/zd/instance/". When the route of a placed instance goes (a kill signal, its runtime's end),
// nothing can reach the instance any more: it is removed through the instance manager, forced,
// so its record leaves etcd and its worker is freed. Puts, and deletions of keys that are not
// the route of a cached instance (the worker manager's own records, instances of the bus alone),
// change nothing. Keeps no state of its own: called from many reactor workers at once.
#pragma once

#include "pkg/common/result/result.h"
#include "pkg/worker-manager/eventsource/event.h"
#include "pkg/worker-manager/instancemanager/instancemanager.h"

namespace taskweave::worker_manager::reactor::etcdhandler {

class InstanceRouteHandler final : public eventsource::EventHandler {
 public:
  explicit InstanceRouteHandler(instancemanager::InstanceManager* instanceManager)
      : instanceManager_(instanceManager) {}

  Status HandleEvent(const eventsource::Event& event) override;

 private:
  instancemanager::InstanceManager* const instanceManager_;
};

}  // namespace taskweave::worker_manager::reactor::etcdhandler
