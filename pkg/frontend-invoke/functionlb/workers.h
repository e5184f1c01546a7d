// The frontend's registry of worker instances per function, and the routing of one invocation
// request to one of them over HTTP: label-restricted picks, retries, back pressure across the
// nodes of a function's instances, and the fall-back to the bus proxy ("function-task:$latest").
// Nothing in the frontend files worker instances today; the registry serves the "/workers"
// route and whatever files instances later. All calls are safe from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/result/result.h"
#include "pkg/frontend-invoke/invoke/record.h"

namespace taskweave::common::httpclient {
class HTTPClient;
}
namespace taskweave::common::httpserver {
class Request;
struct Response;
}  // namespace taskweave::common::httpserver
namespace taskweave::common::loadbalance {
class LoadBalance;
class NodeRR;
}  // namespace taskweave::common::loadbalance
namespace taskweave::frontend_invoke::future {
class RequestStatus;
}
namespace taskweave::frontend_invoke::constant {
struct Config;
}

namespace taskweave::frontend_invoke::functionlb {

class Nodes;

inline constexpr char kEmptyServiceName[] = "empty service name";
inline constexpr char kIncorrectServiceName[] = "incorrect length of the service name";
inline constexpr char kEmptyInstanceName[] = "empty worker instance az/name";
inline constexpr char kNoInstancePool[] = "no worker instance pool was found";
inline constexpr char kNoInstanceConnection[] = "no worker instance connection was found";
inline constexpr char kNoNonNative[] = "no non-native worker instance was found";
inline constexpr char kNoWorkerOrProxy[] = "no available worker or proxy was found by router";
inline constexpr char kNodeLabelUnavailable[] = "selected nodelabel is not available";
inline constexpr char kProxyWorkerKey[] = "function-task:$latest";
inline constexpr char kNormalIns[] = "NormalIns";
inline constexpr char kProxyIns[] = "ProxyIns";

struct Resource {
  std::string CPU;
  std::string Memory;
};

struct WorkerInstance {
  std::string Host;
  std::string Port;
  std::string GrpcPort;
  std::string InstanceID;
  std::string Node;
  friend bool operator==(const WorkerInstance&, const WorkerInstance&) = default;
};
TW_JSON_RECORD(WorkerInstance, Field("Host", &WorkerInstance::Host),
               Field("Port", &WorkerInstance::Port), Field("GrpcPort", &WorkerInstance::GrpcPort),
               Field("InstanceID", &WorkerInstance::InstanceID),
               Field("Node", &WorkerInstance::Node))

struct WorkerInstanceWithPriority {
  std::vector<WorkerInstance> Instances;
  int64_t Priority = 0;
  std::string AvailableZone;
};
TW_JSON_RECORD(WorkerInstanceWithPriority,
               Field("Instances", &WorkerInstanceWithPriority::Instances),
               Field("Priority", &WorkerInstanceWithPriority::Priority),
               Field("AvailableZone", &WorkerInstanceWithPriority::AvailableZone))

// One filed instance: WorkerInstanceKey is "ip:port@instance id".
struct BasicInstance {
  std::string WorkerInstanceKey;
  std::string DeployNode;
  std::string GrpcPort;
};

struct Cost {
  invoke::FuncInvokeCost InvokeCost;
  invoke::ActiveCost ActiveCost;
};

// One request being routed: the incoming request (its headers and body are forwarded), the
// reply the chosen instance's answer is written into, the request's status (may be null) and
// its trace id.
struct RequestContext {
  const common::httpserver::Request& request;
  common::httpserver::Response& response;
  std::shared_ptr<future::RequestStatus> status;
  std::string traceID;
};

// The worker key and type of a URN ("ProxyIns" for tenant "0", keyed by name and version; else
// "NormalIns" keyed by the URN), with ":<cpu>-<memory>" when both are given.
Result<std::pair<std::string, std::string_view>> WorkerKey(std::string_view urn,
                                                           const Resource& resource);

class Worker;

class Workers {
 public:
  struct Options {
    // The pause before a retried attempt and after a pick that found no instance pool.
    std::chrono::milliseconds retryPause{1000};
    std::chrono::milliseconds pickPause{500};
    // How a pause is waited (default: a wait on the process's timer service).
    std::function<void(std::chrono::milliseconds)> pause;
    // The client of native instances (default: one of its own).
    std::function<std::shared_ptr<common::httpclient::HTTPClient>()> client;
    // Where each routed request's outcome goes (default: the request metrics, on the
    // process's executor).
    std::function<void(std::string urn, bool failed)> report;
    // The frontend's own zone, whose instances are native (default: the configured zone).
    std::string zone;
    // The configuration routed requests read (time-outs, retry, back pressure, HTTPS, zone
    // priorities); default: the frontend's configuration record.
    const constant::Config* config = nullptr;
    // The nodes a node-label request picks from; default: the frontend's process-wide nodes.
    Nodes* nodes = nullptr;
  };
  Workers();
  explicit Workers(Options options);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  Status AddWorkerInstance(std::string_view zone, std::string_view urn,
                           const BasicInstance& instance, const Resource& resource);
  Status DeleteWorkerInstance(std::string_view zone, std::string_view urn,
                              std::string_view instanceKey, std::string_view deployNode,
                              const Resource& resource);
  // Routes one request; the instance's reply is left in ctx.response.
  Result<Cost> DoRequest(RequestContext& ctx, std::string_view urn, const Resource& resource);
  // Host and gRPC port of a bus proxy instance.
  Result<std::pair<std::string, std::string>> GetProxyHost();
  // "key:id|id,key:id..." in no fixed order; empty for an empty registry.
  std::string String() const;
  // The JSON of the worker filed under the key; none when absent.
  std::optional<std::string> WorkerJSON(std::string_view key) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, std::shared_ptr<Worker>, Hash, std::equal_to<>> workers;
  };
  static constexpr std::size_t kShards = 16;
  Shard& ShardOf(std::string_view key) const { return shards_[Hash{}(key) % kShards]; }
  std::shared_ptr<Worker> Find(std::string_view key) const;

  Options options_;
  mutable std::array<Shard, kShards> shards_;
};

// The process's registry.
Workers& GetWorkers();

}  // namespace taskweave::frontend_invoke::functionlb
