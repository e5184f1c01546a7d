// The synchronous invocation road of the frontend: the HTTP handler of
// POST "/serverless/v1/functions/{function-name}/invocations" (parsing, limits, access log),
// DirectInvoke for the trigger endpoint, the diagnostic routes "/aliases" and "/workers", and
// Invoke, which resolves the alias, fixes the instance resources, takes a leased instance and
// sends the call on the bus stream.
//
// The registered route (InvokeRoute) never waits: it copies what it needs of the request into one
// record (the headers and the body into one buffer), sends the call from the I/O thread when a
// leased instance has a free slot (else from the executor of the dependencies, which may wait
// for one) and answers from the stream's completion. The blocking road's functions take a
// Request and Response and may also be called directly (tests, DirectInvoke). All calls are
// safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/common/httpserver/http.h"
#include "pkg/common/result/result.h"

namespace grpc {
class Channel;
}
namespace taskweave::common::httpserver {
class Router;
}
namespace taskweave::common::ratelimit {
class InvokeManager;
}
namespace taskweave::common::aliasroute {
class Aliases;
}
namespace taskweave::frontend_invoke::grpc {
class Stream;
}
namespace taskweave::frontend_invoke::instancepool {
class InstanceProvider;
}
namespace taskweave::frontend_invoke::trafficlimit {
class Limits;
}
namespace taskweave::frontend_invoke::metadata {
class Cache;
}
namespace taskweave::frontend_invoke::constant {
struct Config;
}
namespace taskweave::frontend_invoke::future {
class Manager;
}
namespace taskweave::frontend_invoke::functionlb {
class Nodes;
class Workers;
}  // namespace taskweave::frontend_invoke::functionlb
namespace taskweave::frontend_invoke::httptrigger {
class TriggerInfoMgr;
}
namespace taskweave::common::httpclient {
class HTTPClient;
}

namespace taskweave::frontend_invoke::frontend {

inline constexpr std::string_view kInvokeRoute =
    "/serverless/v1/functions/{function-name}/invocations";
inline constexpr std::size_t kMaxTraceIDLength = 128;
inline constexpr std::string_view kInvocationRoute = "/serverless/v1/invocation/{futureID}";
// The request value under which an invocation's RequestStatus travels.
inline constexpr std::string_view kStatusKey = "status";

struct FunctionRequestInfo {
  std::string URN;
  std::string BusinessID;
  std::string TenantID;
  std::string Name;
  std::string Version;
  std::string TraceID;
  std::string Alias;
  std::string AppID;
  std::string StateKey;
  std::string NodeLabel;
  std::string FutureID;
};

// What the road uses. The start-up sets the bus stream, the instance provider and its own parts
// before the routes serve, and UseProcessParts fills the rest; tests set their own fields first.
struct InvokeDeps {
  // The configuration the road reads per request (limits, capability, body size, TLS).
  const constant::Config* config = nullptr;
  // The futures of asynchronous calls and the statuses of running ones.
  future::Manager* futures = nullptr;
  grpc::Stream* stream = nullptr;
  instancepool::InstanceProvider* provider = nullptr;
  trafficlimit::Limits* limits = nullptr;
  common::ratelimit::InvokeManager* invokeLimiter = nullptr;
  common::aliasroute::Aliases* aliases = nullptr;
  metadata::Cache* metadata = nullptr;
  // The routed workers ("/workers"), the known nodes (resource-group relays) and the HTTP
  // triggers (the trigger endpoint).
  functionlb::Workers* workers = nullptr;
  functionlb::Nodes* nodes = nullptr;
  httptrigger::TriggerInfoMgr* triggers = nullptr;
  // The clients of cancels forwarded to worker instances and of resource-group relays.
  std::shared_ptr<common::httpclient::HTTPClient> instanceClient;
  std::shared_ptr<common::httpclient::HTTPClient> groupClient;
  // Runs the road of one request off the I/O thread.
  std::function<void(std::function<void()>)> run;
  // The connection to this node's bus (the one bus discovery keeps); null while none is known.
  std::function<std::shared_ptr<::grpc::Channel>()> busChannel;
  // The port of the nodes' functiontask HTTP listener that resource-group requests go to.
  std::string resourceGroupPort = "22423";
  // "X-ASYNC" "true": the asynchronous road (InvokeAsync by default).
  std::function<void(common::httpserver::Request&, common::httpserver::Response&,
                     FunctionRequestInfo&)>
      invokeAsync;
};
InvokeDeps& ProcessInvokeDeps();
// Sets every field still empty (but the stream and the provider, which the builder of the road
// gives) to the process's part: the configuration record, the futures' manager, the workers,
// nodes, triggers and HTTP clients, the traffic limits and the invoke limiter (both made from
// the configuration, so after it is read), the alias table, the metadata cache, the default
// executor, InvokeAsync and the kept bus channel.
void UseProcessParts(InvokeDeps& deps);

// Route handlers (run on the caller's thread; they block).
void InvokeHandler(common::httpserver::Request& req, common::httpserver::Response& rsp);
// The registered invocation route: the road as a chain of completions. It runs on the I/O
// thread up to the send when an instance has a free slot now (else on the executor of the
// dependencies, which may wait for one), and answers through the Responder from the stream's
// completion; a call whose instance turns out to be gone goes once more to another instance.
void InvokeRoute(common::httpserver::Request& req, common::httpserver::Responder responder);
// The road for a known URN; the caller joins the handler count.
void DirectInvoke(common::httpserver::Request& req, common::httpserver::Response& rsp,
                  std::string_view urn);
// The same as a chain of completions, like InvokeRoute: the answer goes to the Responder.
void DirectInvokeRoute(common::httpserver::Request& req, std::string_view urn,
                       common::httpserver::Responder responder);
// "X-ASYNC" "true": stores a future under a new id, answers {"futureID" : "ID"} and runs the
// call in the background; its outcome stays in the future for one query.
void InvokeAsync(common::httpserver::Request& req, common::httpserver::Response& rsp,
                 FunctionRequestInfo& info);
// GET kInvocationRoute: takes the future and answers with its reply once the call has ended
// (from the call's completion; a query whose client went away puts the future back).
void QueryInvokeRoute(common::httpserver::Request& req, common::httpserver::Responder responder);
// DELETE kInvocationRoute: cancels the invocation of that future or trace id, forwarding the
// cancel to its worker instance when it has one (off the I/O thread).
void CancelRoute(common::httpserver::Request& req, common::httpserver::Responder responder);
// Whether a caller at that "ip:port" may use the routes that act on invocations by id: always
// with mutual TLS (the server checked its certificate), else only from loopback.
bool CallerTrusted(std::string_view remoteAddress);
// GET "/serverless/v1/instance/queryinstance/{instanceID}": asks this node's bus for the
// instance's status and answers {"InstanceID":...,"Status":...}.
void QueryInstanceRoute(common::httpserver::Request& req, common::httpserver::Responder responder);
// POST, GET, DELETE "/resourcegroup/{groupID}": relayed as "/resourcegroup" with "X-Group-ID"
// to each known node in turn; the first answer is passed back (none: 500, "X-Inner-Code"
// 200500). Counted among the handlers a graceful exit waits for.
void ResourceGroupRoute(common::httpserver::Request& req, common::httpserver::Responder responder);
// The boolean texts a cancel forwards for "force" and "recursive".
bool IsBoolStr(std::string_view s);
// The query argument when present, non-empty and accepted by the check; else the default.
std::string GetQueryArgs(const common::httpserver::Request& req, std::string_view name,
                         std::string_view fallback, bool (*check)(std::string_view));

void AliasHandler(common::httpserver::Request& req, common::httpserver::Response& rsp);
void WorkersHandler(common::httpserver::Request& req, common::httpserver::Response& rsp);

// Registers the invocation route, "/aliases", "/workers" and the future routes.
void RegisterInvokeRoutes(common::httpserver::Router& router);
// The asynchronous route handler over a blocking one: copies the request, runs it through
// `deps.run` and answers through the Responder.
common::httpserver::AsyncHandler OffloadHandler(common::httpserver::Handler handler);

// Pieces of the road, for tests and the trigger endpoint.
// "http"."maxRequestBodySize" in MiB (0 without the block).
int64_t MaxBodyMiB(const constant::Config& cfg);
std::string InitTraceID(common::httpserver::Request& req);
Result<FunctionRequestInfo> ProcessRequest(common::httpserver::Request& req);
std::string ExtractAK(const common::httpserver::Request& req);
// (cost record or none, error); never a cost record on this road.
Status Invoke(common::httpserver::Request& req, common::httpserver::Response& rsp,
              FunctionRequestInfo& info);

}  // namespace taskweave::frontend_invoke::frontend
