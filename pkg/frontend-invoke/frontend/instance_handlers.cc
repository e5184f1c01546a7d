// GET "/serverless/v1/instance/queryinstance/{instanceID}": the status of one instance, asked of
// the bus of this node without holding a thread (the gRPC call completes on its own thread);
// "/resourcegroup/{groupID}": relayed to the functiontask of one node after another.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <map>
#include <memory>

#include "bus_service.grpc.pb.h"
#include "pkg/common/httpclient/httpclient.h"
#include "pkg/common/logger/log.h"
#include "pkg/frontend-invoke/frontend/grace.h"
#include "pkg/frontend-invoke/frontend/invoke.h"
#include "pkg/frontend-invoke/frontend/road.h"
#include "pkg/frontend-invoke/functionlb/nodes.h"
#include "pkg/frontend-invoke/future/future.h"
#include "pkg/frontend-invoke/notifybus/notifybus.h"
#include "pkg/frontend-invoke/statuscode/statuscode.h"
#include "pkg/frontend-invoke/trafficlimit/trafficlimit.h"
#include "pkg/frontend-invoke/util/util.h"

namespace taskweave::frontend_invoke::frontend {

namespace httpserver = common::httpserver;
using common::logger::GetLogger;

namespace {

constexpr int kInstanceNotFound = 1003;
constexpr auto kQueryDeadline = std::chrono::seconds(1200);
constexpr std::string_view kQueryFailed = "failed to query instance from bus";

// Everything the asynchronous call touches. gRPC uses ctx, req and rsp through pointers until it
// completes, so the record sits on the heap and the completion closure owns it.
struct InstanceQuery {
  httpserver::Responder responder;
  std::string instanceID;
  std::string traceID;
  std::string method;
  std::unique_ptr<bus_service::BusService::Stub> stub;
  ::grpc::ClientContext ctx;
  bus_service::QueryInstanceRequest req;
  bus_service::QueryInstanceResponse rsp;
};

// Fills in the reply and also sends it, so callers return right after it.
void Plain(httpserver::Responder& r, int status, std::string_view body) {
  r.Reply().status = status;
  r.Reply().body.assign(body);
  r.Send();
}

// Completion of the bus call, run on a gRPC thread. The call's own status is checked before the
// bus's code, because rsp holds an answer only when the call succeeded. Each path sends one reply.
void Answered(InstanceQuery& q, const ::grpc::Status& st) {
  auto& log = GetLogger();
  if (!st.ok()) {
    log.Errorf("failed to query instance: %s from bus, traceID: %s", q.instanceID, q.traceID);
    return Plain(q.responder, 500, kQueryFailed);
  }
  const int code = static_cast<int>(q.rsp.code());
  // Code 1003 gives the client 400 and any other non-zero code gives 500, both with the bus's
  // message as the body, so this test has to precede the general one.
  if (code == kInstanceNotFound) {
    log.Errorf("instance: %s not found, errCode: %d, errMsg: %s, traceID: %s", q.instanceID, code,
               q.rsp.message(), q.traceID);
    return Plain(q.responder, 400, q.rsp.message());
  }
  if (code != 0) {
    log.Errorf("failed to query instance: %s from bus, errCode: %d, errMsg: %s, traceID: %s",
               q.instanceID, code, q.rsp.message(), q.traceID);
    return Plain(q.responder, 500, q.rsp.message());
  }
  std::string& body = q.responder.Reply().body;
  body.assign("{\"InstanceID\":");
  AppendJSONString(body, q.instanceID);
  body.append(",\"Status\":");
  AppendJSONString(body, q.rsp.status());
  body.push_back('}');
  q.responder.Reply().status = 200;
  log.Infof("finish query instance info with method:%s, statusCode:%d", q.method, 200);
  q.responder.Send();
}

}  // namespace

std::shared_ptr<::grpc::Channel> ProcessBusChannel() {
  notifybus::Notifier* n = notifybus::Get();
  return n ? n->KeptChannel() : nullptr;
}

void QueryInstanceRoute(httpserver::Request& req, httpserver::Responder responder) {
  httpserver::Response& out = responder.Reply();
  if (PeerRefused(req, out)) return responder.Send();
  std::string tenant(req.Header("X-Tenant-ID").value_or(""));
  // Requests without a tenant header share the limit of tenant "0".
  if (tenant.empty()) tenant = "0";
  // The order matters: the limiter is dereferenced only when the limit is on.
  if (InvokeLimitOn() && trafficlimit::JudgeInvokeLimit(tenant, *Deps().invokeLimiter)) {
    util::SetErrorResponse(out, 500, 4023, kNoTokensText);
    return responder.Send();
  }
  auto q = std::make_shared<InstanceQuery>();
  q->traceID = std::string(req.Header("X-Trace-ID").value_or(""));
  q->instanceID = std::string(req.Param("instanceID"));
  q->method = std::string(req.method);
  // From here replies go through q->responder; neither the moved-from responder nor out may be
  // used again.
  q->responder = std::move(responder);
  if (q->instanceID.empty()) {
    GetLogger().Errorf("failed to get instanceID from request with traceID: %s", q->traceID);
    return Plain(q->responder, 400, "instanceID is empty");
  }
  // The function may be unset or return null; both end in the same 500 and text as a failed call.
  std::shared_ptr<::grpc::Channel> channel = Deps().busChannel ? Deps().busChannel() : nullptr;
  if (!channel) {
    GetLogger().Errorf("failed to query instance: %s from bus, traceID: %s", q->instanceID,
                       q->traceID);
    return Plain(q->responder, 500, kQueryFailed);
  }
  q->stub = bus_service::BusService::NewStub(channel);
  // An absolute time, 1200 seconds from now: when it passes, gRPC ends the call with an error
  // status, so Answered runs even if the bus stays silent.
  q->ctx.set_deadline(std::chrono::system_clock::now() + kQueryDeadline);
  q->req.set_instanceid(q->instanceID);
  // The order in which arguments are evaluated is unspecified, so the capture may empty q before
  // the others are read. raw still points at the record, which the closure then owns.
  InstanceQuery* raw = q.get();
  raw->stub->async()->QueryInstance(&raw->ctx, &raw->req, &raw->rsp,
                                    [q = std::move(q)](::grpc::Status st) { Answered(*q, st); });
}

namespace {

// Filters headers by name, ignoring case. The first four belong to a single hop; the last two are
// set by the route itself, so a client's own values do not reach the node.
bool Relayed(std::string_view name) {
  for (std::string_view skip : {"Host", "Content-Length", "Connection", "Transfer-Encoding",
                                "X-Group-ID", "X-Event-Source-Id"})
    if (httpserver::EqualFold(name, skip)) return false;
  return true;
}

}  // namespace

void ResourceGroupRoute(httpserver::Request& req, httpserver::Responder responder) {
  httpserver::Response& out = responder.Reply();
  if (PeerRefused(req, out) || TenantZeroRefused(out)) return responder.Send();
  // Ties the handler count to the record's life: it joins on construction and leaves when the last
  // reference goes, on the early return as well as after the reply. Once the exit has begun,
  // joined is false and the count is left alone.
  struct Relay {
    httpserver::Responder responder;
    bool joined = JoinHandler();
    std::string method, traceID, groupID, body;
    std::map<std::string, std::string> headers;
    ~Relay() { LeaveHandler(joined); }
  };
  auto r = std::make_shared<Relay>();
  r->responder = std::move(responder);
  r->traceID = std::string(req.Header("X-Trace-ID").value_or(""));
  r->groupID = std::string(req.Param("groupID"));
  if (r->groupID.empty()) {
    GetLogger().Errorf("Failed to get groupID from group request url with traceID:%s", r->traceID);
    return Plain(r->responder, 400, "groupID required");
  }
  r->method = std::string(req.method);
  r->body = std::string(req.body);
  // emplace keeps the first value when a header name is repeated.
  for (const auto& h : req.headers)
    if (Relayed(h.name)) r->headers.emplace(std::string(h.name), std::string(h.value));
  r->headers["X-Group-ID"] = r->groupID;
  r->headers["X-Event-Source-Id"] = "frontendinvoke";
  // The relay waits for each node in turn: off the I/O thread.
  Deps().run([r] {
    auto& log = GetLogger();
    // The limit applies to each node, not to the whole loop: three silent nodes can take three
    // times as long.
    const auto limit =
        std::chrono::duration_cast<std::chrono::milliseconds>(Deps().futures->Lifetime());
    httpserver::Response& rsp = r->responder.Reply();
    bool relayed = false;
    for (const std::string& ip : Deps().nodes->GetAllNodeIP()) {
      const std::string url = "http://" + ip + ":" + Deps().resourceGroupPort + "/resourcegroup";
      // Headers and body are not moved into the call, since the next node may need them again.
      auto got = Deps().groupClient->Do(
          r->method, url,
          {common::httpclient::WithHeaders(r->headers), common::httpclient::WithBody(r->body),
           common::httpclient::WithTimeout(limit)});
      // Only a call without a response moves on to the next node. A node that replies with 500 has
      // answered, and that status goes back to the client.
      if (!got) {
        log.Errorf("Failed to send group request to functionbus with traceID:%s busIp: %s err: %s",
                   r->traceID, ip, got.error().Text());
        continue;
      }
      rsp.status = got->GetStatusCode();
      // On the way back the two names the route sets itself are let through, so only the hop's own
      // headers are dropped.
      for (const auto& [k, v] : got->Headers())
        if (Relayed(k) || k == "X-Group-ID" || k == "X-Event-Source-Id") rsp.AddHeader(k, v);
      rsp.body = got->GetBody();
      relayed = true;
      break;
    }
    // No node answered, or none is known: a failure, not an empty success.
    if (!relayed) {
      rsp.SetHeader("X-Inner-Code", std::to_string(statuscode::kFrontendStatusInternalError));
      rsp.status = statuscode::HTTPStatus(statuscode::kFrontendStatusInternalError).value_or(500);
    }
    log.Infof("Finish resource group request with traceID:%s, mothod:%s, errCode:%d", r->traceID,
              r->method, rsp.status);
    r->responder.Send();
  });
}

}  // namespace taskweave::frontend_invoke::frontend
