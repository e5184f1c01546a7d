// The worker's client of one runtime process: a TinyComm carrying the gRPC connection of the
// specialisation call (present only when a gRPC address was given), wrapped by Client.
// InitRuntime may run from any thread; the connection is released with the last Client copy.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/common/result/result.h"
#include "pkg/worker/config/config.h"
#include "pkg/worker/runtime/rpc/connect/message/message.h"

namespace grpc {
class Channel;
class ClientContext;
}  // namespace grpc

namespace specialize {
class InitRequest;
class InitResponse;
}  // namespace specialize

namespace taskweave::worker::runtime::rpc::connect {

struct BuildOption {
  std::string ConnectType;
};
using Option = std::function<void(BuildOption&)>;
Option ConnectType(std::string type);

// Connection options of Build; only the gRPC address is acted on.
struct ConnOptions {
  std::chrono::seconds timeout{0};
  std::string rpcAddress;
  std::string grpcAddress;  // empty: no specialisation connection
  std::string connectType;  // "tcp" when empty
};

// Where Build reads the TLS switch (null: the process's worker configuration).
using WorkerConfigFn = std::function<Result<config::Configuration*>()>;

class TinyComm {
 public:
  ~TinyComm();
  // Each pending request receives "socket is closing" and is dropped; always succeeds.
  Status Close();
  // InitRuntime over the specialisation client ("no specialisation connection" without one).
  Result<specialize::InitResponse> InitRequest(grpc::ClientContext& ctx,
                                               const specialize::InitRequest& req);
  bool HasClient() const;

 private:
  friend Result<std::pair<ConnOptions, std::shared_ptr<TinyComm>>> Build(ConnOptions,
                                                                         const WorkerConfigFn&);
  struct Pending;
  struct Stub;
  std::mutex mux_;
  std::map<std::string, std::shared_ptr<Pending>> pending_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<Stub> client_;
};

// Builds the TinyComm; with a gRPC address the specialisation connection is dialled (without
// waiting), plain or with the mutual TLS of server.mutualTLSConfig.
Result<std::pair<ConnOptions, std::shared_ptr<TinyComm>>> Build(ConnOptions options,
                                                                const WorkerConfigFn& conf = {});

// The gRPC connection of the specialisation call.
Result<std::shared_ptr<grpc::Channel>> buildGrpcConnection(const std::string& address,
                                                           const WorkerConfigFn& conf = {});

}  // namespace taskweave::worker::runtime::rpc::connect
