/*
 * Implements the create, delete and query handlers for function instances and the reply helpers
 * shared with the resource-group routes. A route callback copies its request into a Call, then
 * RunOffLoop moves the responder to the executor, where CreateCall, DeleteCall or QueryCall does
 * the work. Create and delete parse the body, build a function key, look up the function's service
 * record and only then ask the instance manager to act; query filters the manager's instances by
 * tenant. The Call may also share a ContextMeta with the middleware, into which the function's
 * name is written once it is known.
 */
#include "pkg/worker-manager/api/v1/router/worker/worker.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/jsoncodec/writer.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/middleware/httphandler/httphandler.h"
#include "pkg/common/types/worker_bodies.h"
#include "pkg/common/urnutils/urnutils.h"
#include "pkg/worker-manager/instancemanager/insmgrutils/insmgrutils.h"
#include "pkg/worker-manager/metrics/metrics.h"
#include "pkg/worker-manager/middleware/middleware.h"
#include "pkg/worker-manager/utils/requests.h"

namespace taskweave::worker_manager::api::v1::router::worker {

namespace {

namespace http = common::httpserver;
namespace types = common::types;
namespace hh = common::middleware::httphandler;
using apis::faasfunction::ScaleDownRequest;
using apis::faasfunction::ScaleUpRequest;
using common::logger::GetLogger;

// Also the answer for an instance that exists but belongs to someone else, so the client cannot
// tell the two apart.
constexpr const char* kNotFound = "can not find this instance";
constexpr const char* kParseFailed = "failed to parse request";
constexpr const char* kNotActive = "callType is not active";
using common::urnutils::kSystemService;

// What a handler needs of its request once the I/O thread has let go of it.
struct Call {
  std::string body;
  std::string traceID;
  std::string triggerFlag;
  std::string nameSpace;
  std::string callType;
  std::string tenantHeader;
  // Holds the parse result, error included, because Capture has no way to answer;
  // CheckCreateParams reports the error later, and the delete and query paths do not look at it.
  Result<bool> forceDeploy = false;
  // Shared with the request's context rather than copied, so writes through it are visible to
  // other holders. Null when the request carries no such value.
  std::shared_ptr<middleware::ContextMeta> meta;
};

// Has to run in the route callback, since r is not kept. The same capture serves create, delete
// and query, so some fields go unused in each of them.
Call Capture(http::Request& r) {
  Call c;
  c.body.assign(r.body);
  c.traceID = utils::GetTraceID(r);
  c.triggerFlag = utils::GetTriggerFlag(r);
  c.nameSpace = utils::Tenant2Namespace(r);
  c.callType = utils::GetType(r);
  c.tenantHeader = utils::GetTenantID(r);
  c.forceDeploy = utils::GetForceDeploy(r);
  if (const auto* m =
          r.ValueAs<std::shared_ptr<middleware::ContextMeta>>(middleware::kContextKey)) {
    c.meta = *m;
  }
  return c;
}

// Writes through the shared ContextMeta, so holders such as the middleware can see which function
// the request was about. Does nothing when no context was captured.
void NameFunction(const Call& c, const cache::FunctionKey& key) {
  if (c.meta == nullptr) return;
  c.meta->FuncKey.BusinessID = key.BusinessID;
  c.meta->FuncKey.FuncName = key.FuncName;
  c.meta->FuncKey.FuncVersion = key.FuncVersion;
}

// status is the HTTP status and code the application's own result code inside the reply; the two
// are chosen independently, as in 400 with kCodeFailed.
void SendError(http::Responder& responder, int status, int code, const Error& err) {
  hh::SetErrorResponse(responder.Reply(), status, code, err);
  responder.Send();
}

// The service ID is not a parameter: it is split out of functionName together with the bare
// function name, so a name that cannot be split makes the whole key fail. Business, tenant and
// version are copied unchecked.
Result<cache::FunctionKey> BuildFuncKey(const std::string& functionName,
                                        const std::string& businessID, const std::string& tenantID,
                                        const std::string& version) {
  auto names = common::urnutils::GetFunctionNameAndServiceName(functionName);
  if (!names) {
    GetLogger().Errorf("failed to get function and service name. %s", names.error().Text());
    return Fail(names.error());
  }
  cache::FunctionKey key;
  key.BusinessID = businessID;
  key.TenantID = tenantID;
  key.ServiceID = names->serviceID;
  key.FuncName = names->functionName;
  key.FuncVersion = version;
  return key;
}

// Renders the map in Go's %#v style for the debug log. An entry a=1 and an entry b=2 give
// map[string]int64{"a":1, "b":2}; Marshal supplies the quotes and escapes of the keys, and
// std::map the sorted order. An empty map prints as the nil form.
std::string GoMapText(const std::map<std::string, std::int64_t>& m) {
  if (m.empty()) return "map[string]int64(nil)";
  std::string out = "map[string]int64{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    first = false;
    out += common::jsoncodec::Marshal(k) + ":" + std::to_string(v);
  }
  return out + "}";
}

// Turns the captured call into a scale-up request, stopping at the first failure. The order
// decides which error the client sees: body, function name, force-deploy flag, call type. The
// fields that depend on the service record are left for CreateCall.
Result<ScaleUpRequest> CheckCreateParams(const Call& c) {
  auto body = common::jsoncodec::Unmarshal<types::InstanceCreationRequest>(c.body);
  if (!body) return Fail(body.error());
  auto key = BuildFuncKey(body->FunctionName, body->Business, body->TenantID, body->Version);
  if (!key) return Fail(key.error());
  // Done before the remaining checks, so the context names the function even when the request is
  // refused for its flag or call type.
  NameFunction(c, *key);
  ScaleUpRequest req;
  // Taken on the steady clock, so it suits measuring elapsed time and not showing a time of day.
  // It is set after parsing and therefore excludes the wait in the executor's queue.
  req.StartTime = std::chrono::steady_clock::now();
  req.LogicInstanceID = body->LogicInstanceID;
  req.TraceID = c.traceID;
  req.TriggerFlag = c.triggerFlag;
  req.URN = body->VersionURN;
  req.Namespace = c.nameSpace;
  req.FuncKey = *key;
  req.Applier = body->Applier;
  req.DeployedNode = body->DeployNode;
  req.OwnerIP = body->OwnerIP;
  req.ResourceSpec.CPU = body->CPU;
  req.ResourceSpec.Memory = body->Memory;
  for (const auto& [name, n] : body->CustomResources) req.ResourceSpec.CustomResource[name] = n;
  req.GroupID = body->GroupID;
  req.StackID = body->StackID;
  // The flag was parsed in Capture; its error surfaces here, ahead of the call type. A request
  // wrong in both respects is told about the flag.
  if (!c.forceDeploy) return Fail(c.forceDeploy.error());
  req.ForceDeploy = *c.forceDeploy;
  req.CallType = c.callType;
  if (req.CallType != "active") return Fail(kNotActive);
  return req;
}

types::Instance InstanceBody(const cache::FunctionInstance& ins) {
  types::Instance out;
  out.IP = ins.IP;
  out.Port = ins.Port;
  out.GrpcPort = ins.GrpcPort;
  out.InstanceID = ins.InstanceID;
  out.DeployedIP = ins.NodeIP;
  out.DeployedNode = ins.DeployNode;
  return out;
}

// Places one instance in three stages: admission against the function's maximum scale, scheduling,
// then metrics and reply. A request that was admitted but could not be scheduled must return its
// admission, or the function would reach its limit with fewer instances than allowed.
void CreateWorker(const Deps& deps, ScaleUpRequest& req, const cache::FunctionServiceObjectPtr& fs,
                  http::Responder responder) {
  const std::string fn = req.FuncKey.ToAnonymousString();
  GetLogger().Infof(
      "received a deploy request, functionName: %s, deployedNode: %s,ownerIP: %s, workerID: %s",
      req.FuncKey.FuncName, req.DeployedNode, req.OwnerIP, fn);
  const auto& scaler = fs->FuncSvc.Spec.Configuration.AutoScalerConfig;
  // This path returns without DecreaseOrdinaryInstanceNum, unlike the failed scheduling below: a
  // refused request has no admission to give back.
  if (instancemanager::insmgrutils::ReachMaxScaleCheck(req.FuncKey, scaler)) {
    types::InstanceCreationSuccessResponse limit;
    limit.Response.Code = kCodeMaxInstance;
    // The cast makes the limit print as a whole number: a floating-point 3 would otherwise read
    // 3.000000.
    limit.Response.Message = "function " + fn + " reach max instance num " +
                             std::to_string(static_cast<long long>(scaler.MaximumScale));
    hh::SetJSONResponse(responder.Reply(), kCodeMaxInstance, limit);
    responder.Send();
    return;
  }
  auto placed = deps.instanceManager->ScheduleInstance(req, fs->FuncSvc);
  if (!placed) {
    // The admission goes back before the answer, so a caller retrying at once finds it free.
    instancemanager::insmgrutils::DecreaseOrdinaryInstanceNum(req.FuncKey);
    GetLogger().Errorf("active worker %s error, traceID %s: %s", fn, req.TraceID,
                       placed.error().Text());
    SendError(responder, 500, kCodeFailed, placed.error());
    return;
  }
  common::metrics::FunctionInfo info;
  // Joins the parts with dashes behind a fixed "0-": service "svc" and function "hello" give
  // "0-svc-hello". QueryCall builds its Name field in the same form, so change both together.
  info.FunctionName = "0-" + req.FuncKey.ServiceID + "-" + req.FuncKey.FuncName;
  info.TenantID = req.FuncKey.TenantID;
  info.BusinessID = req.FuncKey.BusinessID;
  info.Version = req.FuncKey.FuncVersion;
  // The hook and the info are copied into the task, which may run after this function has returned
  // and its references are gone.
  auto raise = deps.coldStart;
  // Metrics run as a task of their own so that the reply does not wait for them. If the executor
  // refuses the task, a warning is logged and the creation still counts as successful. A coldStart
  // hook replaces both collectors.
  if (!deps.executor->Submit([raise, info] {
        if (raise) {
          raise(info);
          return;
        }
        metrics::CollectColdStartTime(info);
        metrics::CollectColdStartCount(info);
      })) {
    GetLogger().Warnf("cold start metrics of function %s not raised", fn);
  }
  types::InstanceCreationSuccessResponse ok;
  ok.Response.Code = kCodeSuccess;
  ok.Response.Message = "get worker " + fs->FuncSvc.Spec.Configuration.FunctionName +
                        " successfully, traceID " + req.TraceID;
  ok.Worker = types::Worker{};
  ok.Instance = InstanceBody(**placed);
  hh::SetJSONResponse(responder.Reply(), kCodeSuccess, ok);
  responder.Send();
  GetLogger().Debugf("[successResponse] current ins info is %v",
                     common::jsoncodec::Marshal(*ok.Instance));
}

// Validation failures answer 400 and a missing service record 500. The responder is moved on only
// in the last step, so each earlier return can still use it to reply.
void CreateCall(const Deps& deps, const Call& c, http::Responder responder) {
  auto req = CheckCreateParams(c);
  if (!req) {
    GetLogger().Errorf("failed to check params, err: %s, traceID: %s", req.error().Text(),
                       c.traceID);
    hh::SetErrorResponse(responder.Reply(), 400, kCodeBadRequest, Error(req.error().Text()));
    responder.Send();
    return;
  }
  auto fs = deps.functionService(req->FuncKey);
  // Two kinds of miss: the lookup failed with an error, or it succeeded with a null pointer. The
  // Result has to be tested first, because it is dereferenced for the second check.
  if (!fs || *fs == nullptr) {
    Error err = fs ? Error("function metadata not found") : fs.error();
    GetLogger().Errorf("failed to get function service from cache. %s", err.Text());
    SendError(responder, 500, kCodeFailed, err);
    return;
  }
  GetLogger().Debugf("request customResource:%#v", GoMapText(req->ResourceSpec.CustomResource));
  // CheckCreateParams has no service record at hand, so these fields are filled here, before the
  // request reaches ScheduleInstance.
  req->Ctx = (*fs)->Ctx;
  req->FuncSig = (*fs)->FunctionSignature;
  req->Language = (*fs)->FuncSvc.Spec.Configuration.Runtime.Language;
  req->FuncSvc = (*fs)->FuncSvc;
  CreateWorker(deps, *req, *fs, std::move(responder));
}

// The deletion body checked against the instance record: the record must exist, belong to the
// body's tenant and business, and not be a system function's.
Result<types::InstanceDeletionRequest> FillDeletionRequest(const Deps& deps,
                                                           types::InstanceDeletionRequest body) {
  // The null check must come first, as the other conditions read the record. A missing instance, a
  // different tenant or business and a system function share one error.
  auto ins = deps.instanceManager->GetInstanceByID(body.InstanceID);
  if (ins == nullptr || ins->FuncMeta.TenantID != body.TenantID ||
      ins->FuncMeta.BusinessID != body.BusinessID || ins->FuncMeta.ServiceID == kSystemService) {
    return Fail(kNotFound);
  }
  // Without an applier, the applier, name and version come from the record together and replace
  // what the body said. With one, the body's own name and version go on to BuildFuncKey.
  if (body.Applier.empty()) {
    body.Applier = ins->Applier;
    body.FunctionName = ins->FuncMeta.FullName();
    body.FunctionVersion = ins->FuncMeta.FuncVersion;
  }
  return body;
}

// Terminates the instance and answers 200 whether or not termination succeeded; the code and
// message inside the body carry the outcome. A client has to read the body, not the HTTP status.
void DeleteWorker(const Deps& deps, const Call& c, ScaleDownRequest& req,
                  const cache::FunctionServiceObjectPtr& fs, http::Responder responder) {
  // Still empty when the instance record had no applier either, so the record is read again. The
  // instance may have disappeared since the first lookup, hence the renewed null check; the tenant
  // is now compared with that of the function service.
  if (req.Applier.empty()) {
    auto ins = deps.instanceManager->GetInstanceByID(req.InstanceID);
    if (ins == nullptr || ins->FuncMeta.TenantID != fs->FuncSvc.FuncMeta.TenantID) {
      GetLogger().Errorf("failed to fill request, traceID: %s", c.traceID);
      SendError(responder, 400, kCodeFailed, Error(kNotFound));
      return;
    }
    req.Applier = ins->Applier;
  }
  GetLogger().Infof("received a delete request, functionName: %s, instanceID: %s, traceID: %s.",
                    fs->FuncSvc.Spec.Configuration.FunctionName, req.InstanceID, c.traceID);
  auto [terminated, st] = deps.instanceManager->TerminateInstance(req);
  types::InstanceDeletionResponse reply;
  reply.Response.Code = st ? kCodeSuccess : kCodeFailed;
  reply.Response.Message = st ? std::string() : st.error().Text();
  // Independent of the status: the manager reports separately whether it terminated the instance,
  // and Reserved is the opposite of that.
  reply.Reserved = !terminated;
  auto text = common::jsoncodec::TryMarshal(reply);
  if (!text) {
    GetLogger().Errorf("failed to marshal delete response %s", text.error().Text());
    return;
  }
  SendBody(responder, 200, std::move(*text));
}

// Checks the instance record before the function lookup, because the record may supply the name
// and version from which the key is built. A body that does not parse answers 500, a failed
// ownership check 400.
void DeleteCall(const Deps& deps, const Call& c, http::Responder responder) {
  auto body = common::jsoncodec::Unmarshal<types::InstanceDeletionRequest>(c.body);
  if (!body) {
    GetLogger().Errorf("failed to get worker ID, traceID: %s", c.traceID);
    SendError(responder, 500, kCodeFailed, body.error());
    return;
  }
  auto filled = FillDeletionRequest(deps, std::move(*body));
  if (!filled) {
    GetLogger().Errorf("got body failed: %s, traceID: %s", filled.error().Text(), c.traceID);
    SendError(responder, 400, kCodeFailed, filled.error());
    return;
  }
  auto key = BuildFuncKey(filled->FunctionName, filled->BusinessID, filled->TenantID,
                          filled->FunctionVersion);
  if (!key) {
    GetLogger().Errorf("failed to build function meta: %s", key.error().Text());
    SendError(responder, 500, kCodeFailed, key.error());
    return;
  }
  // From here on the context names the function; requests refused earlier leave it unnamed.
  NameFunction(c, *key);
  auto fs = deps.functionService(*key);
  if (!fs || *fs == nullptr) {
    Error err = fs ? Error("function metadata not found") : fs.error();
    GetLogger().Errorf("failed to get function service: %s", err.Text());
    SendError(responder, 500, kCodeFailed, err);
    return;
  }
  ScaleDownRequest req;
  req.FuncSvc = (*fs)->FuncSvc;
  req.Ctx = (*fs)->Ctx;
  req.InstanceID = filled->InstanceID;
  req.Applier = filled->Applier;
  req.ForceDelete = filled->Force;
  DeleteWorker(deps, c, req, *fs, std::move(responder));
}

// The tenant is not part of the query body; QueryCall takes it from the captured request.
struct QueryRequest {
  std::string ServiceName;
  std::string FunctionName;
};

// One element of the query's JSON array. CPU and Memory are strings, so clients receive them as
// quoted text rather than as numbers.
struct FunctionInstanceInfo {
  std::string ServiceName;
  std::string FunctionName;
  std::string InstanceID;
  std::string LogicInstanceID;
  std::string TenantID;
  std::string CPU;
  std::string Memory;
  std::string Version;
  std::string Name;
};

}  // namespace
}  // namespace taskweave::worker_manager::api::v1::router::worker

namespace taskweave::worker_manager::api::v1::router::worker {
namespace {
// The entries use member pointers, so both structs must be complete by this point. A new member
// needs its own Field entry here as well as an assignment in QueryCall.
TW_JSON_RECORD(QueryRequest, Field("ServiceName", &QueryRequest::ServiceName),
               Field("FunctionName", &QueryRequest::FunctionName))
TW_JSON_RECORD(FunctionInstanceInfo, Field("ServiceName", &FunctionInstanceInfo::ServiceName),
               Field("FunctionName", &FunctionInstanceInfo::FunctionName),
               Field("InstanceID", &FunctionInstanceInfo::InstanceID),
               Field("LogicInstanceID", &FunctionInstanceInfo::LogicInstanceID),
               Field("TenantID", &FunctionInstanceInfo::TenantID),
               Field("CPU", &FunctionInstanceInfo::CPU),
               Field("Memory", &FunctionInstanceInfo::Memory),
               Field("Version", &FunctionInstanceInfo::Version),
               Field("Name", &FunctionInstanceInfo::Name))

void QueryError(http::Responder& responder, const std::string& message) {
  SendCodedBody(responder, 500, kCodeFailed, message);
}

// Lists the instances that match the service and function name and belong to the caller's tenant.
// Finding none is not an error: the empty list is marshalled and sent with 200.
void QueryCall(const Deps& deps, const Call& c, http::Responder responder) {
  auto q = common::jsoncodec::Unmarshal<QueryRequest>(c.body);
  if (!q) {
    GetLogger().Errorf("failed to parse request body error %s traceID %s", q.error().Text(),
                       c.traceID);
    QueryError(responder, q.error().Text());
    return;
  }
  std::vector<FunctionInstanceInfo> list;
  for (const auto& ins :
       deps.instanceManager->GetInstanceByServiceID(q->ServiceName, q->FunctionName)) {
    // The manager is asked by service and function name alone, so this line is what keeps other
    // tenants' instances out of the reply.
    if (ins->FuncMeta.TenantID != c.tenantHeader) continue;
    FunctionInstanceInfo i;
    i.ServiceName = ins->FuncMeta.ServiceID;
    i.FunctionName = ins->FuncMeta.FuncName;
    i.InstanceID = ins->InstanceID;
    i.LogicInstanceID = ins->LogicInstanceID;
    i.TenantID = ins->FuncMeta.TenantID;
    i.CPU = std::to_string(ins->ResourceSpec.CPU);
    i.Memory = std::to_string(ins->ResourceSpec.Memory);
    i.Version = ins->FuncMeta.FuncVersion;
    i.Name = "0-" + ins->FuncMeta.ServiceID + "-" + ins->FuncMeta.FuncName;
    list.push_back(std::move(i));
  }
  auto text = common::jsoncodec::TryMarshal(list);
  if (!text) {
    GetLogger().Errorf("failed to JSON Formatting response body error %s traceID %s",
                       text.error().Text(), c.traceID);
    QueryError(responder, text.error().Text());
    return;
  }
  SendBody(responder, 200, std::move(*text));
}

}  // namespace

// Sends the text as given, without marshalling, and completes the request, so the responder must
// not be used for a second reply. Callers pass either JSON they have already marshalled or an
// empty body.
void SendBody(http::Responder& responder, int status, std::string body) {
  http::Response& r = responder.Reply();
  r.status = status;
  r.body = std::move(body);
  responder.Send();
}

// Wraps code and message in an HTTPResponse record and sends its JSON. For example, QueryError
// passes 500 and kCodeFailed: the first becomes the HTTP status, the second appears in the body.
void SendCodedBody(http::Responder& responder, int status, int code, const std::string& message) {
  auto text = common::jsoncodec::TryMarshal(types::HTTPResponse{code, message});
  if (!text) {
    GetLogger().Errorf("failed to marshal error response %s", text.error().Text());
    return;
  }
  SendBody(responder, status, std::move(*text));
}

// Runs fn on the executor, or answers 503 with no body set if the task is refused. Handlers must
// not block the I/O thread, which is why the work goes through here.
void RunOffLoop(const Deps& deps, http::Responder responder,
                std::function<void(http::Responder)> fn) {
  // Held by shared pointer because both the task and the refusal branch need the responder. It is
  // moved out only when the task runs, so after a refusal it is still intact for the 503.
  auto shared = std::make_shared<http::Responder>(std::move(responder));
  if (!deps.executor->Submit([shared, fn = std::move(fn)] { fn(std::move(*shared)); })) {
    shared->Reply().status = 503;
    shared->Send();
  }
}

// Capture runs at once, while r is valid; CreateCall runs later on the executor. The task holds
// deps and the Call by shared pointer, so both outlast the callback.
http::AsyncHandler ParseWorkerCreate(DepsPtr deps) {
  return [deps](http::Request& r, http::Responder responder) {
    auto c = std::make_shared<Call>(Capture(r));
    RunOffLoop(*deps, std::move(responder),
               [deps, c](http::Responder rs) { CreateCall(*deps, *c, std::move(rs)); });
  };
}

http::AsyncHandler ParseWorkerDelete(DepsPtr deps) {
  return [deps](http::Request& r, http::Responder responder) {
    auto c = std::make_shared<Call>(Capture(r));
    RunOffLoop(*deps, std::move(responder),
               [deps, c](http::Responder rs) { DeleteCall(*deps, *c, std::move(rs)); });
  };
}

// Uses the same hand-over as create and delete, though its route is registered without the
// middleware chain; QueryCall accordingly does not touch the context.
http::AsyncHandler QueryFunctionInstance(DepsPtr deps) {
  return [deps](http::Request& r, http::Responder responder) {
    auto c = std::make_shared<Call>(Capture(r));
    RunOffLoop(*deps, std::move(responder),
               [deps, c](http::Responder rs) { QueryCall(*deps, *c, std::move(rs)); });
  };
}

}  // namespace taskweave::worker_manager::api::v1::router::worker
