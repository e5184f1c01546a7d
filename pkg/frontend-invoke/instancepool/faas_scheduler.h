// The frontend's side of the lease protocol with the faas scheduler: discovery of the faas
// scheduler instances from the "/zd/instance" watch, one of them chosen per function key by
// the consistent-hash balancer, and the three lease requests "acquire#", "retain#" and
// "release#" sent as invocations over the bus stream.
//
// The table of faas schedulers is written by the watch task and read by invocations under a
// reader/writer lock; lease calls hold no lock while they wait for the reply.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/common/etcd3/watch.h"
#include "pkg/common/result/result.h"
#include "pkg/frontend-invoke/instancepool/instance_cache.h"

namespace taskweave::common::loadbalance {
class ConcurrentCHGeneric;
}
namespace taskweave::frontend_invoke::grpc {
class Stream;
}
namespace runtime_rpc {
class StreamingMessage;
}

namespace taskweave::frontend_invoke::instancepool {

inline constexpr int64_t kLeaseSuccess = 6030;
inline constexpr int64_t kLeaseFailure = 6031;
inline constexpr std::string_view kInstancePrefix = "/zd/instance";

struct InstanceInfo {
  std::string TenantID;
  std::string FunctionName;
  std::string Version;
  std::string InstanceName;
  friend bool operator==(const InstanceInfo&, const InstanceInfo&) = default;
};

// The reply of every lease request.
struct InstanceResponse {
  std::string InstanceID;
  std::string ThreadID;
  int64_t LeaseSpan = 0;
  int64_t ErrorCode = 0;
  std::string ErrorMessage;
};
Result<InstanceResponse> ParseInstanceResponse(std::string_view text);
// {"procReqNum":N,"avgProcTime":M}
std::string MarshalProcessMetrics(const InstanceProcessMetrics& m);

struct InstanceAllocation {
  std::string InstanceID;
  std::string ThreadID;
  int64_t LeaseSpan = 0;
};

Result<InstanceInfo> ParseInstanceInfoFromEtcdPath(std::string_view key);
bool IsFaaSScheduler(std::string_view key);

class FaaSScheduler : public LeaseManager {
 public:
  FaaSScheduler(InstanceInfo info, grpc::Stream& stream)
      : info_(std::move(info)), stream_(stream) {}
  const InstanceInfo& Info() const { return info_; }

  Result<InstanceAllocation> GetNewInstanceAllocationInfo(std::string_view requestID,
                                                          std::string_view traceID,
                                                          std::string_view funcKey);
  Status RetainInstance(const std::string& threadID, const InstanceProcessMetrics& m,
                        std::chrono::milliseconds within) override;
  Status ReleaseInstance(const std::string& threadID, const InstanceProcessMetrics& m,
                         std::chrono::milliseconds within) override;

  // The retain/release request and its request id.
  void BuildInvokeRequest(std::string_view threadID, const InstanceProcessMetrics& m, bool retain,
                          runtime_rpc::StreamingMessage& out, std::string& requestID) const;
  // The acquire request and its request id.
  void BuildAcquireRequest(std::string_view traceID, std::string_view funcKey,
                           runtime_rpc::StreamingMessage& out, std::string& requestID) const;

 private:
  Status RetainOrRelease(const std::string& threadID, const InstanceProcessMetrics& m, bool retain,
                         std::chrono::milliseconds within);
  InstanceInfo info_;
  grpc::Stream& stream_;
};

// The provider of new leases: picks a faas scheduler and acquires.
class InstanceFromFaaSScheduler : public InstanceProvider {
 public:
  explicit InstanceFromFaaSScheduler(grpc::Stream& stream,
                                     LeaseRuntime runtime = DefaultLeaseRuntime());
  ~InstanceFromFaaSScheduler() override;

  void Add(std::shared_ptr<FaaSScheduler> scheduler);
  void Remove(const std::string& instanceName);
  std::size_t Size() const;
  // The faas scheduler the key goes to now (empty when none); for tests and logs.
  std::string Pick(std::string_view funcKey);

  // A new, not yet armed lease.
  Result<std::shared_ptr<Instance>> Get(std::string_view requestID, std::string_view traceID,
                                        std::string_view funcKey) override;
  // The watch handler of "/zd/instance".
  Status ProcessFaaSSchedulerEvent(const common::etcd3::Event& event);
  grpc::Stream& StreamEndpoint() { return stream_; }

 private:
  grpc::Stream& stream_;
  LeaseRuntime runtime_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<FaaSScheduler>> schedulers_;
  std::unique_ptr<common::loadbalance::ConcurrentCHGeneric> balance_;
};

// The process-wide provider over the process's bus stream endpoint.
InstanceFromFaaSScheduler& GetFaaSSchedulerProvider();
// The watch handler for the process-wide provider.
Status ProcessFaaSSchedulerEvent(const common::etcd3::Event& event);

}  // namespace taskweave::frontend_invoke::instancepool
