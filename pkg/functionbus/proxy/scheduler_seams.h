// The bus's objects as the scheduler manager sees them: adapters from the runtime stream client,
// the peer-bus client and the state store (which may be absent) to the manager's seam
// interfaces, and from the discovery registry to the deploy-request builder's lookups. Each
// adapter holds a reference to its object, which must outlive it; all calls are safe from any
// thread, as the adapted objects' are.
#pragma once

#include <memory>

// The manager's header first: it includes the future interface before the deploy builder, whose
// "utils" namespace would otherwise shadow the bus's in that interface.
// clang-format off
#include "pkg/scheduler/localscheduler/scheduler_manager.h"
#include "pkg/functionbus/proxy/instancemanager/utils/deploy.h"
// clang-format on

namespace taskweave::functionbus::bus::grpc::client {
class RuntimeRPC;
class InternalRPC;
}  // namespace taskweave::functionbus::bus::grpc::client
namespace taskweave::functionbus::proxy::instancemanager::storage {
class StoreProvider;
}
namespace taskweave::functionbus::servicediscovery {
class Registry;
}

namespace taskweave::functionbus::proxy {

std::unique_ptr<taskweave::scheduler::localscheduler::RuntimeStreams> RuntimeStreamsOf(
    bus::grpc::client::RuntimeRPC& streams);

std::unique_ptr<taskweave::scheduler::localscheduler::PeerBuses> PeerBusesOf(
    bus::grpc::client::InternalRPC& peers);

// Without a store (null) every operation fails with "StateClient is nil".
std::unique_ptr<taskweave::scheduler::localscheduler::StateStore> StateStoreOf(
    std::shared_ptr<instancemanager::storage::StoreProvider> store);

std::unique_ptr<instancemanager::utils::FunctionLookup> FunctionLookupOf(
    servicediscovery::Registry& registry);

}  // namespace taskweave::functionbus::proxy
