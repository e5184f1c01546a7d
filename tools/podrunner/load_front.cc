#include "tools/podrunner/load_front.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "core_service.pb.h"
#include "pkg/common/concurrency/elastic_executor.h"
#include "pkg/common/crypto/keystore.h"
#include "pkg/common/etcd3/client.h"
#include "pkg/common/httpserver/router.h"
#include "pkg/common/httpserver/server.h"
#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/jsoncodec/writer.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/metadata/function.h"
#include "pkg/common/types/load.h"
#include "pkg/common/urnutils/urnutils.h"
#include "pkg/common/utils/utils.h"
#include "pkg/common/zderror/zderror.h"
#include "pkg/functionbus/proxy/instancemanager/routemanager/routemanager.h"
#include "pkg/functionbus/proxy/instancemanager/utils/deploy.h"
#include "worker_agent_service.grpc.pb.h"

namespace taskweave::tools::podrunner {

namespace etcd3 = common::etcd3;
namespace hs = common::httpserver;
namespace imutils = functionbus::proxy::instancemanager::utils;
namespace routes = functionbus::proxy::instancemanager::routemanager;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kLoadFailed = 150500;

// The one function a load deploys, as the deploy request builder looks it up.
class OneFunction final : public imutils::FunctionLookup {
 public:
  OneFunction(std::string key, std::shared_ptr<const common::metadata::Function> meta)
      : key_(std::move(key)), meta_(std::move(meta)) {}
  std::shared_ptr<const common::metadata::Function> GetFunctionMeta(
      const std::string& funcKey) override {
    return funcKey == key_ ? meta_ : nullptr;
  }
  std::optional<common::types::InstanceResource> GetFunctionResource(
      const std::string& funcKey) override {
    if (funcKey != key_) return std::nullopt;
    common::types::InstanceResource r;
    r.CPU = std::to_string(meta_->ResourceMetaData.CPU);
    r.Memory = std::to_string(meta_->ResourceMetaData.Memory);
    return r;
  }

 private:
  std::string key_;
  std::shared_ptr<const common::metadata::Function> meta_;
};

hs::Response Failure(const Error& e) {
  hs::Response r;
  r.status = 500;
  r.SetHeader("Content-Type", "application/json");
  r.body = common::zderror::Marshal(common::zderror::New(e.Code().value_or(kLoadFailed), e.Text()));
  return r;
}

// Adds the local ports of the ESTABLISHED lines of one /proc/net table whose remote end is
// 127.0.0.1:port (the connecting ends).
void SourcesIn(const char* table, int port, std::vector<int>& out) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the header
  char want4[16];
  std::snprintf(want4, sizeof want4, "0100007F:%04X", port);
  char want6[48];
  std::snprintf(want6, sizeof want6, "0000000000000000FFFF00000100007F:%04X", port);
  while (std::getline(in, line)) {
    std::istringstream s(line);
    std::string slot, local, remote, state;
    s >> slot >> local >> remote >> state;
    if (state != "01" || (remote != want4 && remote != want6)) continue;
    const std::size_t colon = local.rfind(':');
    if (colon != std::string::npos) out.push_back(std::stoi(local.substr(colon + 1), nullptr, 16));
  }
}

// The same from the kernel's socket diagnostics: one dump of the family's ESTABLISHED sockets,
// matched here by remote address and port; false when the dump cannot be had. It reads binary
// records of the established sockets only, where the text tables list every socket of the
// machine (both walk the kernel's whole connection table: 2 to 5 ms with a thousand sockets on
// a busy machine, the text a few milliseconds more).
bool SourcesDiag(int family, int port, std::vector<int>& out) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  // A dump is answered at once; the bound keeps a lost end of it from holding up the load.
  const timeval bound{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = static_cast<uint8_t>(family);
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = 1u << TCP_ESTABLISHED;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    ::close(fd);
    return false;
  }
  const uint16_t wantPort = htons(static_cast<uint16_t>(port));
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  // The kernel sizes a dump's datagrams to the reader's buffer, up to 32 KiB; a truncated one
  // (MSG_TRUNC reports its whole length) fails the dump.
  std::vector<char> buf(65536);
  for (;;) {
    const ssize_t got = ::recv(fd, buf.data(), buf.size(), MSG_TRUNC);
    if (got <= 0 || static_cast<std::size_t>(got) > buf.size()) {
      ::close(fd);
      return false;
    }
    int left = static_cast<int>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
        ::close(fd);
        return h->nlmsg_type == NLMSG_DONE;
      }
      const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (d->id.idiag_dport != wantPort) continue;
      const uint32_t* dst = d->id.idiag_dst;
      const bool local = family == AF_INET ? dst[0] == loopback
                                           : dst[0] == 0 && dst[1] == 0 &&
                                                 dst[2] == htonl(0xffff) && dst[3] == loopback;
      if (local) out.push_back(ntohs(d->id.idiag_sport));
    }
  }
}

}  // namespace

std::vector<int> ConnectionSourcesTo(int port) {
  std::vector<int> out;
  if (!SourcesDiag(AF_INET, port, out) || !SourcesDiag(AF_INET6, port, out)) {
    out.clear();
    SourcesIn("/proc/net/tcp", port, out);
    SourcesIn("/proc/net/tcp6", port, out);
  }
  std::sort(out.begin(), out.end());
  return out;
}

int ConnectionsTo(int port) { return static_cast<int>(ConnectionSourcesTo(port).size()); }

struct LoadFront::Impl {
  LoadFrontOptions options;
  etcd3::EtcdClient etcd;
  std::unique_ptr<schedule::WorkerAgentService::Stub> agent;
  std::unique_ptr<hs::Server> server;
  common::concurrency::ElasticExecutor loads{
      common::concurrency::ElasticExecutor::Options{1 << 20, std::chrono::seconds(30), 4, 1}};
  mutable std::mutex mu;
  std::map<std::string, routes::RouteInfo> instances;  // by instance id

  etcd3::EtcdCtxInfo Ctx() const {
    return etcd3::EtcdCtxInfo{
        etcd3::Context::WithTimeout(etcd3::Context::Background(), options.etcdTimeout)};
  }

  Result<std::shared_ptr<const common::metadata::Function>> ReadFunction(
      const common::urnutils::BaseURN& urn) const {
    const std::string key = "/zd/functions/business/" + urn.BusinessID + "/tenant/" + urn.TenantID +
                            "/function/" + urn.Name + "/version/" + urn.Version;
    auto rsp = etcd.GetResponse(Ctx(), key);
    if (!rsp) return Fail(rsp.error().Wrap("read the function's record"));
    if (rsp->kvs.empty()) return Fail(kLoadFailed, "function " + urn.String() + " not found");
    auto meta = common::metadata::ParseFunction(rsp->kvs.front().value);
    if (!meta) return Fail(meta.error().Wrap("parse the function's record"));
    return std::make_shared<const common::metadata::Function>(std::move(*meta));
  }

  void Kill(const routes::RouteInfo& route) {
    if (auto req = imutils::GetKillInstanceReq(route)) {
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + options.etcdTimeout);
      schedule::KillInstanceResponse rsp;
      (void)agent->KillInstance(&ctx, *req, &rsp);
    }
  }

  struct Loaded {
    std::string instanceID;
    std::string runtimePort;
    long long millis = 0;
  };

  Result<Loaded> Load(std::string_view body, std::string traceID) {
    const auto start = Clock::now();
    const auto deadline = start + options.loadBudget;
    auto msg = common::types::ParseFunctionMessage(body);
    if (!msg) return Fail(kLoadFailed, "invalid load request: " + msg.error().Text());
    auto urn = common::urnutils::GetFuncInfoWithVersion(msg->Function.URN);
    if (!urn) return Fail(kLoadFailed, "invalid function urn: " + urn.error().Text());
    auto meta = ReadFunction(*urn);
    if (!meta) return Fail(meta.error());
    const std::string funcKey = urn->TenantID + "/" + urn->Name + "/" + urn->Version;
    OneFunction lookup(funcKey, *meta);
    imutils::DeployOptions dopts;
    dopts.hostIP = options.hostIP;
    dopts.grpcPort = options.busGrpcPort;
    dopts.deployDir = options.deployDir;
    // The deploy request carries the function's environment sealed with the process's work key.
    dopts.workKey = [](std::string_view name) { return common::crypto::GetWorkKey(name); };
    imutils::RequestBuilder builder(lookup, dopts);
    core_service::CreateRequest create;
    create.set_function(funcKey);
    create.set_requestid(common::utils::UniqueID());
    create.set_traceid(std::move(traceID));
    if (auto st = builder.CheckCreateRequest(create); !st) return Fail(st.error());
    const std::string instanceID = common::utils::UniqueID();
    auto deploy = builder.GetDeployInstanceReq(instanceID, create);
    if (!deploy) return Fail(deploy.error());

    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + (deadline - Clock::now()));
    schedule::DeployInstanceResponse deployed;
    const auto deployStart = Clock::now();
    if (auto st = agent->DeployInstance(&ctx, *deploy, &deployed); !st.ok()) {
      return Fail(kLoadFailed, "deploy instance: " + st.error_message());
    }
    const auto deployEnd = Clock::now();
    routes::RouteInfo route;
    route.DeployedIP = options.hostIP;
    route.DeployedNode = options.nodeID;
    route.RuntimeID = deployed.runtimeid();
    route.RuntimeIP = "127.0.0.1";
    route.RuntimePort = deployed.grpcport();
    route.FuncKey = funcKey;
    const auto sizes = imutils::GetResourceMetaData(create.schedulingops());
    route.Resource.CPU = std::to_string(static_cast<long long>(sizes.cpu()));
    route.Resource.Memory = std::to_string(static_cast<long long>(sizes.memory()));
    route.Status = common::constants::kInstanceStatusRunning;
    route.Options[std::string(routes::kRouteOwnerOption)] =
        std::string(routes::kRouteOwnerWorkerManager);
    int runtimePort = 0;
    try {
      runtimePort = std::stoi(route.RuntimePort);
    } catch (const std::exception&) {
      Kill(route);
      return Fail(kLoadFailed, "the worker answered no runtime port");
    }
    // The bus opens its stream to the runtime when it sees the route; the load answers once the
    // bus's connection is there, so the first call finds the route and the stream (which the bus
    // awaits if it is still being opened). The bus's is a connection from a new port: the
    // worker's own probe of the runtime may still be open now and gone when the bus connects.
    const std::vector<int> before = ConnectionSourcesTo(runtimePort);
    auto busConnected = [&] {
      for (int source : ConnectionSourcesTo(runtimePort))
        if (!std::binary_search(before.begin(), before.end(), source)) return true;
      return false;
    };
    const std::string key = routes::RouteKey(funcKey, instanceID);
    if (auto st = etcd.Put(Ctx(), key, common::jsoncodec::Marshal(route)); !st) {
      Kill(route);
      return Fail(st.error().Wrap("write the instance's route"));
    }
    while (!busConnected()) {
      if (Clock::now() >= deadline) {
        (void)etcd.Delete(Ctx(), key);
        Kill(route);
        return Fail(kLoadFailed, "the bus did not connect to the runtime in time");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    {
      std::lock_guard lock(mu);
      instances[instanceID] = route;
    }
    // Where a cold start's load goes, for measurements: before the deploy (the record's read,
    // the request), the agent's deploy (its code, layer and load times in timeInfo), and the
    // route until the bus's stream.
    const auto us = [](Clock::duration d) {
      return static_cast<long long>(
          std::chrono::duration_cast<std::chrono::microseconds>(d).count());
    };
    const auto end = Clock::now();
    common::logger::GetLogger().Infof(
        "loaded %s as %s in %dus: prepare %dus, deploy %dus (timeInfo %s), route and bus %dus",
        funcKey, instanceID, us(end - start), us(deployStart - start), us(deployEnd - deployStart),
        deployed.timeinfo(), us(end - deployEnd));
    return Loaded{instanceID, route.RuntimePort,
                  std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count()};
  }

  hs::Response Delete(std::string_view body) {
    auto term = common::jsoncodec::Unmarshal<common::types::TerminateRequest>(body);
    if (!term) return Failure(Error(kLoadFailed, "invalid delete request: " + term.error().Text()));
    routes::RouteInfo route;
    {
      std::lock_guard lock(mu);
      auto it = instances.find(term->RuntimeID);
      if (it == instances.end()) {
        hs::Response r;
        r.status = 404;
        r.body = common::zderror::Marshal(common::zderror::New(kLoadFailed, "instance not found"));
        return r;
      }
      route = it->second;
      instances.erase(it);
    }
    Kill(route);
    (void)etcd.Delete(Ctx(), routes::RouteKey(route.FuncKey, term->RuntimeID));
    return hs::Response{};
  }
};

LoadFront::LoadFront(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
LoadFront::~LoadFront() { Stop(); }

Result<std::unique_ptr<LoadFront>> LoadFront::Start(LoadFrontOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->options = options;
  std::string endpoint = options.etcdEndpoint;
  if (endpoint.starts_with("http://")) endpoint.erase(0, 7);
  etcd3::EtcdConfig cfg;
  cfg.Servers = {endpoint};
  etcd3::EtcdOptions eopts;
  eopts.dialTimeout = options.etcdTimeout;
  eopts.defaultCallTimeout = options.etcdTimeout;
  auto client = etcd3::NewEtcdWatcher(cfg, eopts);
  if (!client) return Fail(client.error().Wrap("connect to etcd " + endpoint));
  impl->etcd = std::move(*client);
  // A channel of its own to the agent: the process's shared pool of connections may still hold
  // one to an earlier pod's agent on the same port, waiting out its reconnect back-off.
  grpc::ChannelArguments agentArgs;
  agentArgs.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  impl->agent = schedule::WorkerAgentService::NewStub(grpc::CreateCustomChannel(
      options.agentAddress, grpc::InsecureChannelCredentials(), agentArgs));

  auto router = std::make_shared<hs::Router>();
  std::weak_ptr<Impl> weak = impl;
  router->HandleAsync("POST", "/load", [weak](hs::Request& req, hs::Responder out) {
    auto self = weak.lock();
    if (!self) return;
    auto trace = req.Header("X-Trace-ID");
    auto job = [self, body = std::string(req.body), trace = std::string(trace.value_or("")),
                out = std::make_shared<hs::Responder>(std::move(out))]() mutable {
      auto loaded = self->Load(body, std::move(trace));
      if (!loaded) {
        out->Send(Failure(loaded.error()));
        return;
      }
      hs::Response r;
      r.SetHeader("X-Runtime-ID", loaded->instanceID);
      r.SetHeader("X-Runtime-Port", loaded->runtimePort);
      r.SetHeader("X-Load-Duration", std::to_string(loaded->millis));
      out->Send(std::move(r));
    };
    if (!self->loads.Submit(std::move(job))) {
      // Stopping: the job and its responder were dropped, which answers nothing more.
    }
  });
  router->HandleAsync("DELETE", "/del", [weak](hs::Request& req, hs::Responder out) {
    auto self = weak.lock();
    if (!self) return;
    auto job = [self, body = std::string(req.body),
                out = std::make_shared<hs::Responder>(std::move(out))]() {
      out->Send(self->Delete(body));
    };
    (void)self->loads.Submit(std::move(job));
  });
  hs::ServerOptions so;
  so.address = "127.0.0.1";
  so.port = static_cast<uint16_t>(options.port);
  so.ioThreads = 1;
  so.ipv4Only = true;
  auto server = hs::Server::Create(so, std::shared_ptr<const hs::Router>(router));
  if (!server) return Fail(server.error());
  if (auto st = (*server)->Start(); !st) return Fail(st.error());
  impl->server = std::move(*server);
  return std::unique_ptr<LoadFront>(new LoadFront(std::move(impl)));
}

int LoadFront::Port() const { return impl_->server ? impl_->server->Port() : 0; }

void LoadFront::Stop() {
  if (!impl_) return;
  if (impl_->server) impl_->server->Stop(std::chrono::seconds(1));
  impl_->loads.Stop();
}

std::vector<std::string> LoadFront::Instances() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  for (const auto& [id, r] : impl_->instances) out.push_back(id);
  return out;
}

}  // namespace taskweave::tools::podrunner
