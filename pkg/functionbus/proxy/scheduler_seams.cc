/*
 * Lets the local scheduler's manager call the bus's own clients, store and registry through its
 * interfaces. Each adapter builds the protobuf request where one is needed, forwards the call and
 * converts the answer to the manager's types. A failed call becomes a failed Result, while an
 * answer that arrived is a success even if it carries an error code, so callers must check both.
 * The factory functions at the end are the only way to the adapters, which are private to this
 * file.
 */
#include "pkg/functionbus/proxy/scheduler_seams.h"

#include <utility>

#include "core_service.pb.h"
#include "pkg/functionbus/bus/grpc/client/internal_client.h"
#include "pkg/functionbus/bus/grpc/client/runtime_stream.h"
#include "pkg/functionbus/proxy/instancemanager/storage/storage.h"
#include "pkg/functionbus/servicediscovery/registry.h"
#include "runtime_service.pb.h"

namespace taskweave::functionbus::proxy {

namespace ls = taskweave::scheduler::localscheduler;
namespace client = bus::grpc::client;
namespace storage = instancemanager::storage;

namespace {

// Borrows the runtime stream client and turns shutdown and checkpoint calls into stream requests.
class StreamsAdapter final : public ls::RuntimeStreams {
 public:
  explicit StreamsAdapter(client::RuntimeRPC& streams) : streams_(streams) {}

  Result<ls::RuntimeAnswer> Shutdown(const std::string& runtimeID,
                                     std::int64_t gracePeriodSecond) override {
    runtime_service::ShutdownRequest req;
    // The field is unsigned: without the clamp, -1 would be sent as 18446744073709551615 seconds.
    // Negative periods therefore become 0.
    req.set_graceperiodsecond(
        gracePeriodSecond < 0 ? 0 : static_cast<std::uint64_t>(gracePeriodSecond));
    auto rsp = streams_.Shutdown(runtimeID, req);
    if (!rsp) return Fail(std::move(rsp).error());
    // A shutdown has no state to hand back, so the last field stays empty; Checkpoint fills it.
    return ls::RuntimeAnswer{static_cast<std::int32_t>(rsp->code()), rsp->message(), {}};
  }

  Result<ls::RuntimeAnswer> Checkpoint(const std::string& runtimeID,
                                       const std::string& checkpointID) override {
    runtime_service::CheckpointRequest req;
    req.set_checkpointid(checkpointID);
    auto rsp = streams_.Checkpoint(runtimeID, req);
    if (!rsp) return Fail(std::move(rsp).error());
    return ls::RuntimeAnswer{static_cast<std::int32_t>(rsp->code()), rsp->message(), rsp->state()};
  }

  void Close(const std::string& runtimeID) override { streams_.Close(runtimeID); }

 private:
  client::RuntimeRPC& streams_;
};

// Reaches another node's bus: the node ID selects the peer to call, and only the instance ID
// travels in the request.
class PeersAdapter final : public ls::PeerBuses {
 public:
  explicit PeersAdapter(client::InternalRPC& peers) : peers_(peers) {}

  Result<ls::CodeMessage> Terminate(const std::string& nodeID,
                                    const std::string& instanceID) override {
    core_service::TerminateRequest req;
    req.set_instanceid(instanceID);
    auto rsp = peers_.Terminate(nodeID, req);
    if (!rsp) return Fail(std::move(rsp).error());
    return ls::CodeMessage{static_cast<std::int32_t>(rsp->code()), rsp->message()};
  }

 private:
  client::InternalRPC& peers_;
};

// Shares ownership of the store, unlike the other adapters, which only borrow their objects. The
// pointer may be null.
class StoreAdapter final : public ls::StateStore {
 public:
  explicit StoreAdapter(std::shared_ptr<storage::StoreProvider> store) : store_(std::move(store)) {}

  Status Put(const std::string& instanceID, const std::string& state) override {
    // An absent store is an ordinary configuration, so it is reported as an error on use and never
    // dereferenced.
    if (!store_) return Fail(std::string(storage::kNoStateClient));
    return store_->Put(instanceID, state);
  }
  Status Delete(const std::string& instanceID) override {
    if (!store_) return Fail(std::string(storage::kNoStateClient));
    return store_->Delete(instanceID);
  }

 private:
  std::shared_ptr<storage::StoreProvider> store_;
};

// Passes both lookups straight to the registry and keeps no copy, so each call sees the registry's
// current answer.
class RegistryLookup final : public instancemanager::utils::FunctionLookup {
 public:
  explicit RegistryLookup(servicediscovery::Registry& registry) : registry_(registry) {}

  std::shared_ptr<const taskweave::common::metadata::Function> GetFunctionMeta(
      const std::string& funcKey) override {
    return registry_.GetFunctionMeta(funcKey);
  }
  std::optional<taskweave::common::types::InstanceResource> GetFunctionResource(
      const std::string& funcKey) override {
    return registry_.GetFunctionResource(funcKey);
  }

 private:
  servicediscovery::Registry& registry_;
};

}  // namespace

std::unique_ptr<ls::RuntimeStreams> RuntimeStreamsOf(client::RuntimeRPC& streams) {
  return std::make_unique<StreamsAdapter>(streams);
}

std::unique_ptr<ls::PeerBuses> PeerBusesOf(client::InternalRPC& peers) {
  return std::make_unique<PeersAdapter>(peers);
}

// Always returns an adapter, even for a null store, so the manager needs no null check of its own.
std::unique_ptr<ls::StateStore> StateStoreOf(std::shared_ptr<storage::StoreProvider> store) {
  return std::make_unique<StoreAdapter>(std::move(store));
}

std::unique_ptr<instancemanager::utils::FunctionLookup> FunctionLookupOf(
    servicediscovery::Registry& registry) {
  return std::make_unique<RegistryLookup>(registry);
}

}  // namespace taskweave::functionbus::proxy
