// The frontend's view of the platform, filled from etcd by prefix watches only: a table of
// (prefix, key filter, event handler) that start-up hands to Watches. Each watch has its own
// etcd client (made with the 10 s retry without limit) and is kept by a KeptWatch, which
// re-lists after a broken watch and then reports keys deleted meanwhile as DELETEs. A handler
// runs on its watch's task, one event at a time; SYNCED events and rejected keys never reach
// it; its error is logged and changes nothing else.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/etcd3/watch.h"
#include "pkg/common/result/result.h"
#include "pkg/frontend-invoke/util/util.h"

namespace taskweave::common::etcd3 {
class KeptWatch;
}
namespace taskweave::frontend_invoke::functionlb {
class Nodes;
}
namespace taskweave::frontend_invoke::httptrigger {
class TriggerInfoMgr;
}
namespace taskweave::frontend_invoke::instancepool {
class InstanceFromFaaSScheduler;
class InstanceProvider;
}  // namespace taskweave::frontend_invoke::instancepool
namespace taskweave::frontend_invoke::metadata {
class Cache;
}
namespace taskweave::frontend_invoke::notifybus {
class Notifier;
}

namespace taskweave::frontend_invoke::frontend {

struct WatchOption {
  std::string Path;
  std::function<bool(std::string_view key)> Filter;
  std::function<Status(const common::etcd3::Event& event)> Handler;
};

// The buses registered under "/zd/workers": etcd key to node IP. Written by the watch task,
// read per stream. Safe from any thread.
class BusPeers {
 public:
  void File(std::string key, std::string ip);
  void Drop(std::string_view key);
  bool Has(std::string_view ip) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string, std::less<>> ipByKey_;
};

// What a frontend's watches fill; a part left null is the process's (the free handlers below).
struct WatchParts {
  httptrigger::TriggerInfoMgr* triggers = nullptr;
  BusPeers* buses = nullptr;
  notifybus::Notifier* notifier = nullptr;  // asked for the stream of this node's bus
  metadata::Cache* metadata = nullptr;
  functionlb::Nodes* nodes = nullptr;
  instancepool::InstanceFromFaaSScheduler* leases = nullptr;  // the faas schedulers
  instancepool::InstanceProvider* provider = nullptr;         // told of deleted instance routes
};

// The watches of a frontend over its parts, in start order.
std::vector<WatchOption> WatchTable(const WatchParts& parts);
// The same over the process's parts.
std::vector<WatchOption> DefaultWatchTable();

// Filters and handlers of the table.
bool IsFunction(std::string_view key);
bool IsNode(std::string_view key);
bool IsScheduler(std::string_view key);
bool IsFunctionBus(std::string_view key);
Status ProcessFunctionEvent(const common::etcd3::Event& event);
Status ProcessAliasEvent(const common::etcd3::Event& event);
// "/zd/node": files a node (PUT) or removes it by its previous value (DELETE).
Status ProcessNodeEvent(const common::etcd3::Event& event);
// Also files the IP of each registered bus (PUT) under its key and drops it (DELETE).
Status ProcessFunctionBusEvent(const common::etcd3::Event& event);
// The IP of a gRPC peer text ("ipv4:1.2.3.4:5", "ipv6:[::1]:5"); empty when it has none.
std::string PeerIP(std::string_view peer);
// Whether a MessageStream peer may open the invocation stream: with mutual TLS one that showed
// a certificate of the CA, else one whose address is a bus registered under "/zd/workers" (in
// `buses`; the process's without).
bool AcceptBusPeer(std::string_view peer, bool authenticated, bool tlsEnable);
bool AcceptBusPeer(const BusPeers& buses, std::string_view peer, bool authenticated,
                   bool tlsEnable);
// The "/zd/workers" handler over a frontend's parts.
Status FunctionBusEvent(BusPeers& buses, notifybus::Notifier* notifier,
                        const common::etcd3::Event& event);
// The route of a function's instance ("/zd/instance/.../function/F/version/V/defaultaz/ID"),
// not a faas scheduler's.
bool IsFunctionInstance(std::string_view key);
// A deleted route ends the leases this frontend holds on its instance; other events change
// nothing.
Status ProcessInstanceRouteEvent(const common::etcd3::Event& event);
// PUT adds to the scheduler tree, DELETE removes from it; other events are only logged.
Status ProcessSchedulerEvent(const common::etcd3::Event& event);

// A text of an event for logs.
std::string EventText(const common::etcd3::Event& event);

class Watches {
 public:
  Watches() = default;
  ~Watches() { Stop(); }
  Watches(const Watches&) = delete;
  Watches& operator=(const Watches&) = delete;

  // Opens one round of a watch in place of the client's own watch (tests that cut a watch).
  using Opener = std::function<common::etcd3::EtcdWatchChan(const common::etcd3::Context&)>;

  // Starts one task that makes each watch's client (retrying failed ones every retryDelay)
  // and keeps the watches until stop closes or Stop() is called.
  void Start(std::vector<WatchOption> table, common::concurrency::StopSignal stop,
             util::EtcdClientFactory factory = {}, Opener opener = nullptr);
  // Ends every watch and joins. Idempotent.
  void Stop();

 private:
  void Run(std::vector<WatchOption> table, util::EtcdClientFactory factory, Opener opener);
  common::concurrency::StopSignal stop_;
  common::concurrency::StopSignal own_;
  std::jthread task_;
};

}  // namespace taskweave::frontend_invoke::frontend
