/*
 * Sends unary gRPC requests to peer buses over connections kept in a shared table. A remote call
 * first builds its options from the context and the caller's setters, then gets the peer's
 * connection through innerConn or coreConn, and last runs one stub method in Unary. Connection
 * failures and remote failures both come back as the Result's error. A stored connection wins over
 * the address just looked up, so a changed address counts only after Close or Connect.
 */
#include "pkg/functionbus/bus/grpc/client/internal_client.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include "core_service.grpc.pb.h"
#include "inner_service.grpc.pb.h"
#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/logger/log.h"
#include "pkg/functionbus/proxy/proxyview/proxyview.h"
#include "pkg/functionbus/servicediscovery/registry.h"

namespace taskweave::functionbus::bus::grpc::client {

namespace logger = taskweave::common::logger;
namespace gofmt = taskweave::common::gofmt;
namespace cs = ::core_service;
namespace is = ::inner_service;

namespace {

// The function key under which every bus registers itself.
constexpr std::string_view kBusFunctionKey = "0/function-task/$latest";

// Chooses which ids of the option travel as metadata: Metadata{true, false} sends the source
// instance alone, Metadata{} sends neither.
struct Metadata {
  bool src = false;
  bool returnObj = false;
};

// One unary call under the option's deadline with the metadata pairs asked for.
template <class Stub, class Req, class Rsp>
Result<Rsp> Unary(const ClientConn& conn, const option& o, Metadata md,
                  ::grpc::Status (Stub::*method)(::grpc::ClientContext*, const Req&, Rsp*),
                  const Req& req) {
  Stub stub(conn);
  ::grpc::ClientContext context;
  // The deadline is a point in time fixed here, after the connection was obtained, so a slow first
  // dial does not eat into the call's time-out.
  context.set_deadline(std::chrono::system_clock::now() +
                       std::chrono::duration_cast<std::chrono::system_clock::duration>(o.timeOut));
  if (md.src) context.AddMetadata("src_instance_id", o.srcInstanceID);
  // Sent even when the id is empty: the peer then sees return_obj_id with an empty value.
  if (md.returnObj) context.AddMetadata("return_obj_id", o.returnObjID);
  Rsp rsp;
  ::grpc::Status st = (stub.*method)(&context, req, &rsp);
  // For example, code 5 with "no such instance" becomes the error text "rpc error: code = NotFound
  // desc = no such instance".
  if (!st.ok()) return Fail(StatusError(st.error_code(), st.error_message()));
  return rsp;
}

}  // namespace

PeerDirectory DefaultPeerDirectory() {
  return PeerDirectory{
      [](const std::string& busID) {
        return servicediscovery::GetRegistry().GetDeployedAddress(kBusFunctionKey, busID);
      },
      [](const std::string& nodeName) {
        return proxy::proxyview::GetProxyGRPCPortByNode(nodeName);
      },
  };
}

// ctx is kept by reference and must outlive this object.
InternalClients::InternalClients(std::shared_ptr<Connections> connections, common::BusContext& ctx,
                                 PeerDirectory directory)
    : connections_(std::move(connections)), ctx_(ctx), directory_(std::move(directory)) {}

// Returns a reference without copying; the static fallback keeps it valid when no TLS is
// configured.
const MutualTLSConfig& InternalClients::TLS() const {
  static const MutualTLSConfig kPlain;
  const auto& configured = ctx_.MainConfig().MutualTLSConfig;
  return configured ? *configured : kPlain;
}

void InternalClients::Close(const std::string& key) { connections_->DisConnection(key); }

// Unlike the lazy path, this dials even when key already has a connection. No probe is attached,
// and later calls find the new connection in the table under key.
Status InternalClients::Connect(const std::string& key, const Address& addr) {
  auto conn = connections_->BuildConnection(key, addr, nullptr, TLS());
  if (!conn) {
    logger::GetLogger().Errorf("failed to connect other bus of (%s), ip:%s, port:%s", key, addr.IP,
                               addr.Port);
    return Fail(std::move(conn).error());
  }
  return Ok();
}

Result<cs::CreateResponse> InternalClients::Create(const std::string&, const cs::CreateRequest&,
                                                   OptFuncs) {
  cs::CreateResponse rsp;
  rsp.set_message("None implement");
  return rsp;
}

// nodeID serves both as the table key and as the node name for the port lookup; the port the
// caller gave with the address is ignored.
Result<ClientConn> InternalClients::innerConn(const std::string& nodeID, const option& o) {
  // Without the caller's address there is nothing sensible to dial.
  if (!o.addr) {
    return Fail(gofmt::Sprintf("no address of Bus(%s) given to the inner call", nodeID));
  }
  const std::string port = directory_.grpcPort ? directory_.grpcPort(nodeID) : std::string();
  auto conn = connections_->LazyGetConnection(nodeID, Address{o.addr->IP, port}, TLS());
  if (!conn) {
    logger::GetLogger().Errorf("Could not get connection of Bus(%s) ip:%s:%s", nodeID, o.addr->IP,
                               port);
  }
  return conn;
}

// Resolves in two steps: busID gives the IP and node name, the node name gives the port. The table
// key stays busID, so an inner call shares this connection when its nodeID is the same text.
Result<ClientConn> InternalClients::coreConn(const std::string& busID) {
  auto& log = logger::GetLogger();
  // An unknown bus yields two empty texts and is not rejected here: a stored connection still
  // serves it, otherwise the outcome is left to the dial.
  auto [nodeIP, nodeName] = directory_.deployedAddress ? directory_.deployedAddress(busID)
                                                       : std::pair<std::string, std::string>();
  log.Infof("getCoreClient dst(%s) deployedIP(%s) deployedNode(%s)", busID, nodeIP, nodeName);
  const std::string port = directory_.grpcPort ? directory_.grpcPort(nodeName) : std::string();
  auto conn = connections_->LazyGetConnection(busID, Address{nodeIP, port}, TLS());
  log.Debugf("getCoreClient to proxy addr %s:%s", nodeIP, port);
  if (!conn) log.Errorf("Could not get connection of Bus(%s) ip:%s", busID, nodeIP);
  return conn;
}

#define TW_INNER_CALL(Method, Remote, Req, Rsp, md)                                               \
  Result<Rsp> InternalClients::Method(const std::string& nodeID, const Req& req, OptFuncs opts) { \
    const option o = getOption(ctx_, opts);                                                       \
    auto conn = innerConn(nodeID, o);                                                             \
    if (!conn) return Fail(std::move(conn).error());                                              \
    return Unary(*conn, o, md, &is::InnerService::Stub::Remote, req);                             \
  }

// The parentheses around Metadata{true, false} keep the preprocessor from splitting it at the
// comma. ForwardQueryInstance differs from its neighbours in that its remote method has another
// name, QueryInstance.
TW_INNER_CALL(ForwardCallResult, ForwardCallResult, is::ForwardCallResultRequest,
              is::ForwardCallResultResponse, Metadata{})
TW_INNER_CALL(ForwardInvoke, ForwardInvoke, is::ForwardInvokeRequest, is::ForwardInvokeResponse,
              (Metadata{true, false}))
TW_INNER_CALL(ForwardKill, ForwardKill, is::ForwardKillRequest, is::ForwardKillResponse, Metadata{})
TW_INNER_CALL(ForwardQueryInstance, QueryInstance, ::bus_service::QueryInstanceRequest,
              ::bus_service::QueryInstanceResponse, Metadata{})
#undef TW_INNER_CALL

Result<is::ForwardRecoverResponse> InternalClients::ForwardRecover(
    const std::string& nodeID, const is::ForwardRecoverRequest& req, OptFuncs opts) {
  logger::GetLogger().Debugf("forward recover to Bus(%s)", nodeID);
  const option o = getOption(ctx_, opts);
  auto conn = innerConn(nodeID, o);
  if (!conn) return Fail(std::move(conn).error());
  return Unary(*conn, o, Metadata{}, &is::InnerService::Stub::ForwardRecover, req);
}

Result<is::NotifyResponse> InternalClients::NotifyResult(const std::string& nodeID,
                                                         const is::NotifyRequest& req,
                                                         OptFuncs opts) {
  logger::GetLogger().Debugf("notify result to Bus(%s)", nodeID);
  const option o = getOption(ctx_, opts);
  auto conn = innerConn(nodeID, o);
  if (!conn) return Fail(std::move(conn).error());
  return Unary(*conn, o, Metadata{}, &is::InnerService::Stub::NotifyResult, req);
}

// Core calls do not read o.addr, so WithLazyConnect has no effect on them; Method names both the
// member here and the stub's.
#define TW_CORE_CALL(Method, Req, Rsp, md)                                                       \
  Result<Rsp> InternalClients::Method(const std::string& busID, const Req& req, OptFuncs opts) { \
    const option o = getOption(ctx_, opts);                                                      \
    auto conn = coreConn(busID);                                                                 \
    if (!conn) return Fail(std::move(conn).error());                                             \
    return Unary(*conn, o, md, &cs::CoreService::Stub::Method, req);                             \
  }

// Invoke sends both ids; Kill and Terminate send neither, so a source id given to Kill stays
// local.
TW_CORE_CALL(Invoke, cs::InvokeRequest, cs::InvokeResponse, (Metadata{true, true}))
TW_CORE_CALL(Kill, cs::KillRequest, cs::KillResponse, Metadata{})
TW_CORE_CALL(Terminate, cs::TerminateRequest, cs::TerminateResponse, Metadata{})
#undef TW_CORE_CALL

}  // namespace taskweave::functionbus::bus::grpc::client
