// InternalClients: the bus's unary calls to the buses of other nodes, over one cached
// connection per peer (the connection table is keyed by node id; inner-service and core-service
// calls to one peer share it). The peer's address is looked up on every call: inner-service
// calls take the IP the caller gives (WithLazyConnect) and the gRPC port of the peer view;
// core-service calls take the node IP and node name that the discovery registry holds for the
// bus and the peer view's port of that node. All calls are safe from any thread; each blocks
// for at most the dial limit (first use) plus the option's time-out.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "pkg/common/result/result.h"
#include "pkg/functionbus/bus/grpc/client/connection.h"
#include "pkg/functionbus/bus/grpc/client/options.h"
#include "pkg/functionbus/common/bus_context.h"

namespace core_service {
class CreateRequest;
class CreateResponse;
class InvokeRequest;
class InvokeResponse;
class KillRequest;
class KillResponse;
class TerminateRequest;
class TerminateResponse;
}  // namespace core_service
namespace inner_service {
class ForwardCallResultRequest;
class ForwardCallResultResponse;
class ForwardInvokeRequest;
class ForwardInvokeResponse;
class ForwardKillRequest;
class ForwardKillResponse;
class ForwardRecoverRequest;
class ForwardRecoverResponse;
class NotifyRequest;
class NotifyResponse;
}  // namespace inner_service
namespace bus_service {
class QueryInstanceRequest;
class QueryInstanceResponse;
}  // namespace bus_service

namespace taskweave::functionbus::bus::grpc::client {

class InternalRPC {
 public:
  virtual ~InternalRPC() = default;
  virtual void Close(const std::string& key) = 0;
  virtual Status Connect(const std::string& key, const Address& addr) = 0;
  virtual Result<core_service::CreateResponse> Create(const std::string& key,
                                                      const core_service::CreateRequest& req,
                                                      OptFuncs opts = {}) = 0;
  virtual Result<inner_service::ForwardCallResultResponse> ForwardCallResult(
      const std::string& nodeID, const inner_service::ForwardCallResultRequest& req,
      OptFuncs opts = {}) = 0;
  virtual Result<inner_service::ForwardInvokeResponse> ForwardInvoke(
      const std::string& nodeID, const inner_service::ForwardInvokeRequest& req,
      OptFuncs opts = {}) = 0;
  virtual Result<inner_service::ForwardKillResponse> ForwardKill(
      const std::string& nodeID, const inner_service::ForwardKillRequest& req,
      OptFuncs opts = {}) = 0;
  virtual Result<bus_service::QueryInstanceResponse> ForwardQueryInstance(
      const std::string& nodeID, const bus_service::QueryInstanceRequest& req,
      OptFuncs opts = {}) = 0;
  virtual Result<inner_service::ForwardRecoverResponse> ForwardRecover(
      const std::string& nodeID, const inner_service::ForwardRecoverRequest& req,
      OptFuncs opts = {}) = 0;
  virtual Result<core_service::InvokeResponse> Invoke(const std::string& busID,
                                                      const core_service::InvokeRequest& req,
                                                      OptFuncs opts = {}) = 0;
  virtual Result<core_service::KillResponse> Kill(const std::string& busID,
                                                  const core_service::KillRequest& req,
                                                  OptFuncs opts = {}) = 0;
  virtual Result<inner_service::NotifyResponse> NotifyResult(
      const std::string& nodeID, const inner_service::NotifyRequest& req, OptFuncs opts = {}) = 0;
  virtual Result<core_service::TerminateResponse> Terminate(
      const std::string& busID, const core_service::TerminateRequest& req, OptFuncs opts = {}) = 0;
};

// Where peers are: the discovery registry and the peer view by default; tests give their own.
struct PeerDirectory {
  // (NodeIP, NodeName) of the bus registered under busID, or two empty texts.
  std::function<std::pair<std::string, std::string>(const std::string& busID)> deployedAddress;
  // The gRPC port of a node's bus, or empty.
  std::function<std::string(const std::string& nodeName)> grpcPort;
};
PeerDirectory DefaultPeerDirectory();

class InternalClients final : public InternalRPC {
 public:
  InternalClients(std::shared_ptr<Connections> connections,
                  common::BusContext& ctx = common::BusContext::Process(),
                  PeerDirectory directory = DefaultPeerDirectory());

  void Close(const std::string& key) override;
  Status Connect(const std::string& key, const Address& addr) override;
  Result<core_service::CreateResponse> Create(const std::string& key,
                                              const core_service::CreateRequest& req,
                                              OptFuncs opts = {}) override;
  Result<inner_service::ForwardCallResultResponse> ForwardCallResult(
      const std::string& nodeID, const inner_service::ForwardCallResultRequest& req,
      OptFuncs opts = {}) override;
  Result<inner_service::ForwardInvokeResponse> ForwardInvoke(
      const std::string& nodeID, const inner_service::ForwardInvokeRequest& req,
      OptFuncs opts = {}) override;
  Result<inner_service::ForwardKillResponse> ForwardKill(
      const std::string& nodeID, const inner_service::ForwardKillRequest& req,
      OptFuncs opts = {}) override;
  Result<bus_service::QueryInstanceResponse> ForwardQueryInstance(
      const std::string& nodeID, const bus_service::QueryInstanceRequest& req,
      OptFuncs opts = {}) override;
  Result<inner_service::ForwardRecoverResponse> ForwardRecover(
      const std::string& nodeID, const inner_service::ForwardRecoverRequest& req,
      OptFuncs opts = {}) override;
  Result<core_service::InvokeResponse> Invoke(const std::string& busID,
                                              const core_service::InvokeRequest& req,
                                              OptFuncs opts = {}) override;
  Result<core_service::KillResponse> Kill(const std::string& busID,
                                          const core_service::KillRequest& req,
                                          OptFuncs opts = {}) override;
  Result<inner_service::NotifyResponse> NotifyResult(const std::string& nodeID,
                                                     const inner_service::NotifyRequest& req,
                                                     OptFuncs opts = {}) override;
  Result<core_service::TerminateResponse> Terminate(const std::string& busID,
                                                    const core_service::TerminateRequest& req,
                                                    OptFuncs opts = {}) override;

 private:
  const MutualTLSConfig& TLS() const;
  Result<ClientConn> innerConn(const std::string& nodeID, const option& o);
  Result<ClientConn> coreConn(const std::string& busID);

  std::shared_ptr<Connections> connections_;
  common::BusContext& ctx_;
  PeerDirectory directory_;
};

}  // namespace taskweave::functionbus::bus::grpc::client
