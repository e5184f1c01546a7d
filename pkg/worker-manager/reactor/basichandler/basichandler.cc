/*
 * Wires etcd prefixes to handlers in the event registry. A Provisioner watches one prefix and
 * passes its events to registry.Sink() under a kind, and the handler registered for that kind
 * takes them from there, so the kinds given to a source and its handler have to agree.
 */
#include "pkg/worker-manager/reactor/basichandler/basichandler.h"

#include <memory>
#include <string>

#include "pkg/common/logger/log.h"
#include "pkg/worker-manager/functionservicemanager/functionservicemanager.h"
#include "pkg/worker-manager/reactor/etcdhandler/functionrepohandler.h"
#include "pkg/worker-manager/reactor/etcdhandler/instanceroutehandler.h"

namespace taskweave::worker_manager::reactor::basichandler {

void PrepareEventSourceAndHandler(eventsource::EventRegistry& registry,
                                  const common::etcd3::EtcdClient& etcd,
                                  functionservicemanager::FunctionServiceManager* functionServices,
                                  eventsource::etcdevents::Provisioner::Options options,
                                  instancemanager::InstanceManager* instanceManager) {
  if (instanceManager != nullptr) {
    // Passes a copy of options, because the function source below still needs them and moves them
    // away; this block therefore has to stay ahead of it.
    registry.RegisterEventSource(
        std::make_shared<eventsource::etcdevents::Provisioner>(
            etcd, std::string(eventsource::etcdevents::kInstanceRoutePrefix), registry.Sink(),
            eventsource::kKindInstanceRoute, options),
        eventsource::kKindInstanceRoute);
    registry.RegisterEventHandler(
        std::make_shared<etcdhandler::InstanceRouteHandler>(instanceManager),
        eventsource::kKindInstanceRoute);
  }
  registry.RegisterEventSource(
      std::make_shared<eventsource::etcdevents::Provisioner>(
          etcd, std::string(eventsource::etcdevents::kFunctionPrefix), registry.Sink(),
          eventsource::kKindFunctionRepo, std::move(options)),
      eventsource::kKindFunctionRepo);
  // By now the function source is registered, so a null manager leaves it in place without a
  // handler from this call.
  if (functionServices == nullptr) {
    common::logger::GetLogger().Errorf("failed to get function service manager");
    return;
  }
  registry.RegisterEventHandler(
      std::make_shared<etcdhandler::FunctionRepoHandler>(functionServices),
      eventsource::kKindFunctionRepo);
}

}  // namespace taskweave::worker_manager::reactor::basichandler
