// The frontend module as one object: it owns every part the module starts, as members in start
// order (the futures, the graceful-exit state, what the watches fill, the bus notifier, the
// invocation stream's server and the leases over it, the POSIX handlers, the gRPC listener for
// the bus stream, the parts that read etcd, the HTTP/2 POSIX listener, the TLS health endpoint,
// the HTTP/1.1 API), builds them in Start with explicit references to what each uses, and ends
// them in reverse in Stop. The configuration is loaded into the process-wide record
// (constant::GetConfig, read by the start-up of the listeners) and copied into this object,
// whose copy the request path reads. The routes reach their parts through the road's record
// (frontend::ProcessInvokeDeps), and the process's accessors (future::GetManager, the grace
// functions, notifybus::Get) show this object's parts: Start sets them, Stop clears them.
//
// One Frontend runs at a time in a process; it may be started again after another stopped.
// Start, Stop and the destructor are called from one thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/result/result.h"
#include "pkg/frontend-invoke/constant/config.h"
#include "pkg/frontend-invoke/frontend/grace.h"
#include "pkg/frontend-invoke/frontend/watch.h"
#include "pkg/frontend-invoke/future/future.h"
#include "pkg/frontend-invoke/notifybus/notifybus.h"
#include "pkg/frontend-invoke/server/server.h"

namespace taskweave::common::httpclient {
class HTTPClient;
}
namespace taskweave::frontend_invoke::functionlb {
class Nodes;
class Workers;
}  // namespace taskweave::frontend_invoke::functionlb
namespace taskweave::frontend_invoke::grpc {
class FrontendServer;
}
namespace taskweave::frontend_invoke::httptrigger {
class TriggerInfoMgr;
}
namespace taskweave::frontend_invoke::instancepool {
class InstanceCache;
class InstanceFromFaaSScheduler;
}  // namespace taskweave::frontend_invoke::instancepool
namespace taskweave::frontend_invoke::metadata {
class Cache;
}
namespace taskweave::frontend_invoke::trafficlimit {
class Limits;
}
namespace taskweave::frontend_invoke::frontend {
class PosixHandler;
class PosixHttp2Handler;
}  // namespace taskweave::frontend_invoke::frontend

namespace taskweave::cmd::frontend::process {

struct FrontendOptions {
  std::string configPath;
  std::string logConfigPath;
};

class Frontend {
 public:
  explicit Frontend(FrontendOptions options);
  ~Frontend();  // Stop with no drain time
  Frontend(const Frontend&) = delete;
  Frontend& operator=(const Frontend&) = delete;

  // The process values, the run log ("frontend"), the configuration, then the listeners. Each
  // failure is logged with its text and returned; the parts started so far run until Stop.
  Status Start();
  // The exit status of a failed Start: 1 when it failed before the listeners, 0 when a listener
  // (or the pod IP they bind) failed, which ends the frontend quietly.
  int FailedStartStatus() const { return listening_ ? 0 : 1; }
  // Closed when the HTTP/1.1 API stopped serving on its own (the failure is logged).
  common::concurrency::StopSignal Ended() const { return ended_; }

  // The graceful exit, then the parts in reverse order of their start: replies carry
  // "Connection: close", the HTTP listeners take no new connection and answer every request
  // they accepted (by its handler or, at the deadline, with the cut status), the handlers still
  // at work get what is left of the deadline; then the health endpoint and the etcd parts end,
  // and the gRPC listener cancels the bus streams. Idempotent.
  void Stop(std::chrono::milliseconds deadline);

 private:
  FrontendOptions options_;
  // The configuration the handlers read, set before any listener starts.
  frontend_invoke::constant::Config config_;
  // The futures of asynchronous calls and the statuses of running ones, and their cleaner.
  std::optional<frontend_invoke::future::Manager> futures_;
  std::optional<frontend_invoke::future::Cleaner> cleaner_;
  // The per-function and per-instance traffic limits ("trafficLimitParams").
  std::unique_ptr<frontend_invoke::trafficlimit::Limits> limits_;
  // The handlers in progress and the graceful-exit flag of this frontend's routes.
  frontend_invoke::frontend::Grace grace_;
  // What the watches fill and the routes read: the HTTP triggers, the registered buses, the
  // functions' metadata, the nodes, the routed workers; the clients of worker instances and of
  // resource-group relays.
  std::unique_ptr<frontend_invoke::httptrigger::TriggerInfoMgr> triggers_;
  frontend_invoke::frontend::BusPeers buses_;
  std::unique_ptr<frontend_invoke::metadata::Cache> metadata_;
  std::unique_ptr<frontend_invoke::functionlb::Nodes> nodes_;
  std::shared_ptr<common::httpclient::HTTPClient> instanceClient_;
  std::shared_ptr<common::httpclient::HTTPClient> groupClient_;
  std::unique_ptr<frontend_invoke::functionlb::Workers> workers_;
  // Closed at Stop: the etcd parts and the futures' cleaner end on it.
  common::concurrency::StopSignal stop_;
  // Bus discovery: asks this node's bus for its stream and keeps the connection.
  std::optional<frontend_invoke::notifybus::Notifier> notifier_;
  // The bus stream's server, the leases of the faas schedulers over it and the instance cache
  // over those; the POSIX routes' handlers (HTTP/1.1 and HTTP/2).
  std::unique_ptr<frontend_invoke::grpc::FrontendServer> stream_;
  std::shared_ptr<frontend_invoke::instancepool::InstanceFromFaaSScheduler> leases_;
  std::unique_ptr<frontend_invoke::instancepool::InstanceCache> provider_;
  std::unique_ptr<frontend_invoke::frontend::PosixHandler> posix_;
  std::unique_ptr<frontend_invoke::frontend::PosixHttp2Handler> posix2_;
  std::optional<frontend_invoke::server::GrpcListener> grpc_;
  frontend_invoke::frontend::Watches watches_;
  std::jthread etcdParts_;
  bool listening_ = false;
  std::optional<frontend_invoke::server::HTTPListener> http2_;
  std::jthread http2Serving_;
  common::concurrency::StopSignal healthStop_;
  std::jthread health_;
  std::optional<frontend_invoke::server::HTTPListener> http_;
  std::jthread httpServing_;
  std::atomic<bool> stopping_{false};
  common::concurrency::StopSignal ended_;
};

}  // namespace taskweave::cmd::frontend::process
