// In-process function buses for tests and benchmarks: each TestBus assembles a bus context of
// its own (timers, executor, environment, etcd of test/support/etcd), the route table, the
// futures, the dispatchers, the runtime stream client, the peer-bus clients, the instance
// manager and the bus gRPC server on 127.0.0.1, over a FakeScheduler. A BusCluster wires one or
// more buses together (each knows the others' NodeIPs and ports), and stand-in runtimes
// (test/standins/runtime) are served in process. Calls are safe from any thread; a bus stops in
// the reverse order of its start when destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/common/result/result.h"
#include "pkg/functionbus/bus/grpc/client/runtime_stream.h"
#include "pkg/functionbus/proxy/instancemanager/instancemanager.h"
#include "pkg/functionbus/proxy/instancemanager/routemanager/routemanager.h"
#include "pkg/functionbus/proxy/instancemanager/storage/storage.h"
#include "test/standins/runtime/peer.h"
#include "test/support/fakescheduler/fake_scheduler.h"

namespace grpc {
class Server;
class Channel;
}  // namespace grpc

namespace taskweave::functionbus::proxy::instancemanager::dispatcher {
class Dispatchers;
}

namespace taskweave::test::support::busharness {

using functionbus::proxy::instancemanager::InstanceManager;
using functionbus::proxy::instancemanager::routemanager::RouteInfo;

struct BusOptions {
  std::string nodeID = "node-1";
  std::string hostIP = "127.0.0.1";
  functionbus::bus::grpc::client::StreamSettings stream = QuietStreams();
  // Heartbeat interval of the runtime streams in milliseconds.
  std::int64_t heartbeatMs = 60000;
  // Per-tenant invoke limit: bucket size and tokens per second.
  bool limit = false;
  std::int64_t bucketSize = 1000;
  double frequency = 1000;
  // etcd endpoint; empty: the test binary's shared etcd server (test/support/etcd).
  std::string etcdEndpoint;
  // Pause between the tries of a request.
  std::chrono::milliseconds retryPause{50};
  // The call time-out of the bus (also how long a route status is awaited).
  std::chrono::milliseconds callTimeout{2000};
  // Lost runtimes are handed to the scheduler for recovery instead of exiting.
  bool recoverEnable = false;
  // The state store; null: a fresh in-memory store, unless noStore.
  std::shared_ptr<functionbus::proxy::instancemanager::storage::StoreProvider> store;
  bool noStore = false;
  // "policy" of the schedule section (1: the bus reports invocation metrics).
  std::int64_t schedulePolicy = 0;

  static functionbus::bus::grpc::client::StreamSettings QuietStreams();
};

// A stand-in language runtime served in process on 127.0.0.1.
class TestRuntime {
 public:
  static Result<std::unique_ptr<TestRuntime>> Start(standins::runtime::Behaviour behaviour = {});
  ~TestRuntime();
  std::string IP() const { return "127.0.0.1"; }
  std::string Port() const { return std::to_string(port_); }

 private:
  TestRuntime() = default;
  std::unique_ptr<standins::runtime::StreamService> service_;
  std::unique_ptr<::grpc::Server> server_;
  int port_ = 0;
};

class BusCluster;

class TestBus {
 public:
  ~TestBus();
  TestBus(const TestBus&) = delete;
  TestBus& operator=(const TestBus&) = delete;

  const std::string& NodeID() const { return options_.nodeID; }
  const std::string& HostIP() const { return options_.hostIP; }
  std::string Port() const;  // the bus gRPC server's port
  InstanceManager& Manager() { return *manager_; }
  functionbus::common::BusContext& Context() { return *ctx_; }
  functionbus::bus::grpc::client::RuntimeStreamRPC& Streams() { return *streams_; }
  fakescheduler::FakeScheduler& Scheduler() { return *scheduler_; }
  functionbus::proxy::instancemanager::routemanager::RouteManager& Routes();
  functionbus::proxy::instancemanager::dispatcher::Dispatchers& Dispatchers();
  // The bus's state store (null under noStore).
  const std::shared_ptr<functionbus::proxy::instancemanager::storage::StoreProvider>& Store()
      const {
    return store_;
  }
  std::size_t Futures() const;

  // Makes an instance of this node served by the runtime: writes its route (status Running
  // unless given) and opens the stream. The route of the same instance is recorded in memory on
  // every other bus of the cluster.
  Status AddInstance(const std::string& instanceID, const TestRuntime& runtime,
                     const std::string& funcKey = "t1/fn/v1", std::int32_t status = 3 /* Running */,
                     const std::string& jobID = "");
  // The same for a runtime at ip:port (a scripted peer, say); connect false: route only.
  Status AddInstanceAt(const std::string& instanceID, const std::string& ip,
                       const std::string& port, const std::string& funcKey = "t1/fn/v1",
                       std::int32_t status = 3, const std::string& jobID = "", bool connect = true);
  // A channel to this bus's gRPC server.
  std::shared_ptr<::grpc::Channel> Channel() const;

  struct Parts;

 private:
  friend class BusCluster;
  TestBus(BusCluster& cluster, BusOptions options);
  Status Start();

  BusCluster& cluster_;
  const BusOptions options_;
  std::unique_ptr<Parts> parts_;
  std::unique_ptr<functionbus::common::BusContext> ctx_;
  std::unique_ptr<functionbus::bus::grpc::client::RuntimeStreamRPC> streams_;
  std::shared_ptr<fakescheduler::FakeScheduler> scheduler_;
  std::shared_ptr<functionbus::proxy::instancemanager::storage::StoreProvider> store_;
  std::shared_ptr<InstanceManager> manager_;
};

class BusCluster {
 public:
  BusCluster();
  ~BusCluster();
  // Starts one more bus.
  Result<TestBus*> AddBus(BusOptions options);
  TestBus* Bus(const std::string& nodeID) const;
  // The gRPC port and NodeIP of a node's bus, or empty.
  std::string PortOf(const std::string& nodeID) const;
  std::string NodeIPOf(const std::string& nodeID) const;
  bool IsBusHost(const std::string& host) const;
  // Records a route in memory on every bus but the owner.
  void ShareRoute(const std::string& owner, const std::string& instanceID, const RouteInfo& route);

 private:
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<TestBus>> buses_;
};

}  // namespace taskweave::test::support::busharness
