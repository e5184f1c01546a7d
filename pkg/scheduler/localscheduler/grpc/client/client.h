// The local scheduler's clients of its peers: a worker agent of this node (deploy, kill,
// metrics, exception text) and the parent domain scheduler (ForwardSchedule). Each client dials
// lazily through a connection pool of its own under one name, with the TLS settings of the bus
// configuration, and retries a call up to 3 times, 1 s apart, under one deadline.
//
// Any task may use a client. WorkerAgentClient's lock covers the address lookup and the dial
// only, never the remote call; DomainSchedulerClient has no lock (its address is fixed).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/common/grpcconn/grpcconn.h"
#include "pkg/common/result/result.h"
#include "pkg/common/tls/tls.h"
#include "pkg/functionbus/proxy/workeragentview/workeragentview.h"
#include "pkg/scheduler/common/sleep.h"
#include "scheduler_common.pb.h"
#include "worker_agent_service.pb.h"

namespace taskweave::scheduler::localscheduler::grpc::client {

using taskweave::common::grpcconn::Address;
using taskweave::common::grpcconn::OptFunc;
using Options = std::vector<OptFunc>;

// What both clients are built with; the defaults are the system's.
struct ClientSettings {
  // The bus configuration's mutual TLS section (absent: plain).
  std::optional<taskweave::common::tls::MutualTLSConfig> tls;
  // The pool's dial time-out and dial retries (60 dials, 3 s apart).
  taskweave::common::grpcconn::DialSettings dial;
  // Pause after a failed call try.
  std::chrono::nanoseconds retryPause = std::chrono::seconds(1);
  std::chrono::nanoseconds metricsTimeout = std::chrono::seconds(1);
  scheduler::common::SleepFunc sleep = scheduler::common::RealSleep();
  // Where a worker-agent client without an address finds the node's agent.
  functionbus::proxy::workeragentview::WorkerAgentView* view = nullptr;  // null: the process's

  // The TLS section of the context's configuration.
  static ClientSettings FromContext(const functionbus::common::BusContext& ctx);
};

class DomainSchedulerRPC {
 public:
  virtual ~DomainSchedulerRPC() = default;
  // Never an error value: failures are carried in the answer's code and message.
  virtual ::scheduler::ForwardScheduleResponse ForwardSchedule(
      const ::scheduler::ForwardScheduleRequest& request, const Options& opts = {}) = 0;
};

// A client for "ip:port"; none unless the text splits at ":" into exactly two parts.
std::unique_ptr<DomainSchedulerRPC> NewDomainSchedulerRPC(const std::string& address,
                                                          ClientSettings settings = {});

class WorkerAgentRPC {
 public:
  virtual ~WorkerAgentRPC() = default;
  // Forgets the address and drops the pooled connection.
  virtual void Close() = 0;
  virtual taskweave::Result<schedule::DeployInstanceResponse> DeployInstance(
      const schedule::DeployInstanceRequest& request, const Options& opts = {}) = 0;
  // One try, one dial attempt, 1 s.
  virtual taskweave::Result<schedule::GetWorkerMetricsResponse> GetMetrics(
      const schedule::GetWorkerMetricsRequest& request, const Options& opts = {}) = 0;
  virtual taskweave::Result<schedule::KillInstanceResponse> KillInstance(
      const schedule::KillInstanceRequest& request, const Options& opts = {}) = 0;
  virtual taskweave::Result<schedule::Exception> QueryRuntimeException(
      const schedule::QueryExceptionRequest& request, const Options& opts = {}) = 0;
  // Drops the pooled connection; the next call dials the new address.
  virtual void UpdateAddress(const Address& address) = 0;
};

// A client that takes its address from the worker-agent view (single-agent mode).
std::unique_ptr<WorkerAgentRPC> NewWorkerAgentRPC(ClientSettings settings = {});
// A client for a known address (several-agent mode).
std::unique_ptr<WorkerAgentRPC> NewWorkerAgentRPCWithAddr(const std::string& ip,
                                                          const std::string& port,
                                                          ClientSettings settings = {});

}  // namespace taskweave::scheduler::localscheduler::grpc::client
