// RPC runtime adapters: how the worker makes a function ready in a runtime process that the
// runtime manager started. A language containing "cpp" gets the specialisation call InitRuntime;
// in multi-runtime mode "posix-custom-runtime" and languages containing "go" or "java" only get a
// readiness probe of their gRPC port; other languages are asked nothing.
//
// Single-runtime mode: a creator per kind builds an rpcRuntime per load over the Client made at
// Prestart. Multi-runtime mode: one shared multiRtCreator keeps one adapter per runtime ID in
// the process-wide multiRtRPC. Loads of different runtimes may run concurrently.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/common/result/result.h"
#include "pkg/common/utils/utils.h"
#include "pkg/worker/config/config.h"
#include "pkg/worker/runtime/rpc/connect/connect.h"
#include "pkg/worker/runtime/rpc/tracer.h"
#include "pkg/worker/runtime/runtime.h"

namespace grpc {
class ClientContext;
}  // namespace grpc

namespace taskweave::worker::rtmgr {
class RuntimeManager;
}  // namespace taskweave::worker::rtmgr

namespace taskweave::worker::runtime::rpc {

// Process-wide settings of the adapters; set before the first load (tests set their own).
struct Settings {
  int initAttempts = 40;
  std::chrono::milliseconds initPause{150};
  std::chrono::milliseconds probeTimeout{5000};
  std::string busGrpcPort;  // the start flag "busGrpcPort"
  common::utils::EnvLookup getenv = common::utils::GetEnv;
  connect::WorkerConfigFn workerConfig;  // null: the process's
  // The key bundle of a work key (storage information with a password).
  std::function<Result<std::string>(std::string_view)> resource;
  // The runtime manager of multi-runtime mode (null: the process's).
  std::function<rtmgr::RuntimeManager*()> runtimeManager;
  // The tracer of the adapters' spans (null: ProcessRPCTracer()).
  std::shared_ptr<opentracing::Tracer> tracer;
};
Settings& ProcessSettings();

class Client {
 public:
  Client(std::shared_ptr<connect::TinyComm> conn, std::chrono::seconds invokeTimeout)
      : conn_(std::move(conn)), invokeTimeout_(invokeTimeout) {}
  // One unary call "/specialize.Specialize/InitRuntime" with the caller's context, inside a
  // span "client-InitRuntime" under the caller's span (parent; null: a span of its own).
  Result<specialize::InitResponse> InitRuntime(grpc::ClientContext& ctx,
                                               const specialize::InitRequest& req,
                                               const opentracing::SpanContext* parent = nullptr);
  void SetInvokeTimeout(std::chrono::seconds d) { invokeTimeout_ = d; }
  std::chrono::seconds InvokeTimeout() const { return invokeTimeout_; }
  connect::TinyComm& Conn() { return *conn_; }

 private:
  std::shared_ptr<connect::TinyComm> conn_;
  std::chrono::seconds invokeTimeout_;
  std::chrono::seconds initializerTimeout_{0};
};

Result<std::shared_ptr<Client>> NewClient(const std::string& rpcAddress,
                                          const std::string& grpcAddress, std::int64_t timeout,
                                          const std::vector<connect::Option>& options = {});

// The storage information handed to runtimes, computed once from the first configuration.
class StorageInfo {
 public:
  std::vector<std::string> Get(const config::Configuration& conf, const Settings& settings);

 private:
  std::once_flag once_;
  std::vector<std::string> info_;
};
StorageInfo& ProcessStorageInfo();

class AbstractRPC : public Runtime {
 public:
  explicit AbstractRPC(AbstractRuntime base) : base_(std::move(base)) {}
  // Inside a span "StartClient".
  Status StartClient(std::shared_ptr<Client> client);
  void DeleteRuntimeInstance(const std::string&) override {}
  bool Healthz() override { return true; }
  // Inside a span "HotLoad".
  Status HotLoad(config::Configuration& conf) override;
  // Inside a span "rpc-LoadRequest" under parent (null: a span of its own).
  Result<specialize::InitResponse> initRuntime(grpc::ClientContext& ctx,
                                               config::Configuration& conf,
                                               const opentracing::SpanContext* parent = nullptr);

 private:
  AbstractRuntime base_;
  std::shared_ptr<Client> rpcClient_;
};

Result<std::shared_ptr<AbstractRPC>> NewAbstractRPC(config::Configuration& conf);

// The creator of one kind in single-runtime mode.
class creator : public Creator {
 public:
  Result<std::shared_ptr<Runtime>> NewRuntime(config::Configuration& conf) override;
  Status Prestart(const config::RuntimeConfig& settings) override;

 private:
  std::mutex mu_;
  std::shared_ptr<Client> runtimeClient_;
};

// The readiness probe of a POSIX runtime.
class posixRPC : public Runtime {
 public:
  void DeleteRuntimeInstance(const std::string&) override {}
  bool Healthz() override { return true; }
  Status HotLoad(config::Configuration& conf) override;
};

class multiRtRPC : public Runtime {
 public:
  void DeleteRuntimeInstance(const std::string& runtimeID) override;
  bool Healthz() override { return true; }
  Status HotLoad(config::Configuration& conf) override;
  void Store(const std::string& runtimeID, std::shared_ptr<Runtime> rt);
  std::shared_ptr<Runtime> Get(const std::string& runtimeID) const;
  std::size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Runtime>> runtimes_;
};
std::shared_ptr<multiRtRPC> newMultiRtRPC();

class multiRtCreator : public Creator {
 public:
  Result<std::shared_ptr<Runtime>> NewRuntime(config::Configuration& conf) override;
  Status Prestart(const config::RuntimeConfig& settings) override;
  Result<std::shared_ptr<Runtime>> createPosixCustom(config::Configuration& conf);
  Result<std::shared_ptr<Runtime>> createAbstractRPC(config::Configuration& conf);
};
// The one shared multi-runtime creator.
std::shared_ptr<Creator> SharedMultiRtCreator();

// The registration every RPC kind makes: its own creator, or the shared one in multi-runtime
// mode (MULTI_RUNTIME_MODE set and not empty).
void RegisterRPCKind(Registry& registry, const std::string& kind,
                     const common::utils::EnvLookup& getenv = common::utils::GetEnv);

}  // namespace taskweave::worker::runtime::rpc
