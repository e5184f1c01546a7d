// Invocation through a leased instance: alias routing, instance resources, the instance from
// the provider and the exchange with the bus.
#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "pkg/common/aliasroute/aliasroute.h"
#include "pkg/common/concurrency/one_shot.h"
#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/urnutils/urnutils.h"
#include "pkg/frontend-invoke/constant/config.h"
#include "pkg/frontend-invoke/frontend/invoke.h"
#include "pkg/frontend-invoke/frontend/road.h"
#include "pkg/frontend-invoke/frontend/uuid.h"
#include "pkg/frontend-invoke/grpc/stream.h"
#include "pkg/frontend-invoke/instancepool/instance_cache.h"
#include "pkg/frontend-invoke/metadata/metadata.h"

namespace taskweave::frontend_invoke::frontend {

namespace httpserver = common::httpserver;
using common::logger::GetLogger;

namespace {

struct StateKeyInfo {
  std::string Cmd;
  std::string Source;
  std::string StateKey;
};
TW_JSON_RECORD(StateKeyInfo, Field("cmd", &StateKeyInfo::Cmd),
               Field("source", &StateKeyInfo::Source), Field("statekey", &StateKeyInfo::StateKey))

struct Resources {
  std::string cpu;
  std::string memory;
  int code = 0;
  std::string_view message;
};

Resources GetInsResource(const FunctionRequestInfo& info, const httpserver::Request& req) {
  Resources r;
  r.cpu = std::string(req.Header("X-Instance-CPU").value_or(""));
  r.memory = std::string(req.Header("X-Instance-Memory").value_or(""));
  if (Deps().config->FunctionCapability == 0 && (!r.cpu.empty() || !r.memory.empty())) {
    GetLogger().Errorf("unable to specify resource");
    r.code = 4026;
    r.message = "unable to specify resource";
    return r;
  }
  if (!info.StateKey.empty()) {
    if (auto sk = common::jsoncodec::Unmarshal<StateKeyInfo>(info.StateKey);
        sk && (sk->Cmd == "getServiceState" || sk->Cmd == "deleteServiceState"))
      return r;
  }
  if (r.cpu.empty() && r.memory.empty()) {
    auto md = Deps().metadata->Load(info.Name, info.TenantID, info.Version);
    if (!md) {
      GetLogger().Warnf("failed to get resource info");
      r.code = 4024;
      r.message = "function metadata not found";
      return r;
    }
    r.cpu = std::to_string(md->Resource.CPU);
    r.memory = std::to_string(md->Resource.Memory);
  }
  return r;
}

void ProcessResourceErr(int code, std::string_view message, httpserver::Response& rsp) {
  rsp.status = 500;
  rsp.body.clear();
  AppendErrorBody(rsp.body, code, message);
}

void SetHeader(const FunctionRequestInfo& info, httpserver::Request& req,
               std::string_view versionURN, std::string cpu, std::string memory) {
  req.SetHeader("X-Tag-VersionUrn", std::string(versionURN));
  if (!req.Header("X-Log-Type")) req.SetHeader("X-Log-Type", "None");
  if (!info.FutureID.empty()) req.SetHeader("X-Future-ID", info.FutureID);
  if (!info.NodeLabel.empty()) req.SetHeader("X-Node-Label", info.NodeLabel);
  req.SetHeader("X-Instance-CPU", std::move(cpu));
  req.SetHeader("X-Instance-Memory", std::move(memory));
}

// The notification as the reply body: its message (moved out of it), or for a non-zero code the
// text of the code.
void SetNotifyResponse(httpserver::Response& rsp, runtime_service::NotifyRequest& notify) {
  const std::size_t length = notify.message().size();
  if (notify.code() != 0) {
    rsp.body = fmt::format("notify result code {} message {}", static_cast<int>(notify.code()),
                           notify.message());
    GetLogger().Errorf("%s", rsp.body);
  } else if (rsp.body.empty()) {
    rsp.body = std::move(*notify.mutable_message());
  } else {
    rsp.body.append(notify.message());
  }
  // The result itself is the user's data: the line names the request and the sizes only.
  GetLogger().Infof("Posix NotifyReq: {requestID:%s code:%d messageLength:%d}", notify.requestid(),
                    static_cast<int>(notify.code()), length);
}

// The alias a version part names (not "$latest", not a number), as URN parsing sees it.
bool IsAliasVersion(std::string_view v) {
  common::urnutils::BaseURN u;
  u.Version = std::string(v);
  return !u.GetAlias().empty();
}

}  // namespace

void AppendErrorBody(std::string& out, int code, std::string_view message) {
  out.append("{\"code\":");
  fmt::format_to(std::back_inserter(out), "{}", code);
  out.append(",\"message\":");
  AppendJSONString(out, message);
  out.push_back('}');
}

// The steps of the leased-instance exchange up to the message. `parsed` is the record the
// caller holds; when the version URN is the record's own URN, parsing it again would give the
// same record, so it is used as it is.
Result<PreparedCall> PrepareCall(httpserver::Request& req, const FunctionRequestInfo* parsed,
                                 bool wait) {
  // getInstance: the record again, parsed from the version URN.
  std::string_view versionURN = req.Header("X-Tag-VersionUrn").value_or("");
  std::optional<FunctionRequestInfo> reparsed;
  const FunctionRequestInfo* info = parsed;
  if (parsed == nullptr || parsed->URN != versionURN) {
    SetFunctionNameParam(req, versionURN);
    auto again = ProcessRequest(req);
    if (!again) {
      GetLogger().Errorf("process http request error: %s", again.error().Text());
      return Fail(std::move(again.error()));
    }
    reparsed.emplace(std::move(*again));
    info = &*reparsed;
  }
  PreparedCall call;
  std::string funcKey;
  funcKey.reserve(info->TenantID.size() + info->Name.size() + info->Version.size() + 2);
  funcKey.append(info->TenantID).append("/").append(info->Name).append("/").append(info->Version);
  if (!wait) {
    call.instance = Deps().provider->TryGet(funcKey);
    if (!call.instance) return call;  // none free now: the caller goes on where it may wait
  }
  call.requestID = NewUUID();
  call.traceID = info->TraceID;
  GetLogger().Infof("funcKey for getting instance: %s", funcKey);
  // A lease that ended between its hand-out and the start (its instance is gone) is no answer:
  // the call takes another one, a few times at most.
  constexpr int kStarts = 3;
  for (int start = 1;; ++start) {
    if (!call.instance) {
      auto inst = Deps().provider->Get(call.requestID, info->TraceID, funcKey);
      if (!inst) {
        GetLogger().Errorf("getting instance error: %s", inst.error().Text());
        return Fail(std::move(inst.error()));
      }
      call.instance = std::move(*inst);
    }
    Status st = call.instance->StartRequest(call.requestID, info->TraceID);
    if (st) break;
    if (!call.instance->Released() || start == kStarts) {
      GetLogger().Errorf("starting request error: %s", st.error().Text());
      return Fail(std::move(st.error()));
    }
    GetLogger().Warnf("the lease of instance %s ended before request %s started, taking another",
                      call.instance->InstanceID(), call.requestID);
    if (!wait) return PreparedCall{};  // the caller goes on where it may wait
    call.instance = nullptr;
  }
  // convert: the outgoing message (the request keeps its body for a second try).
  call.msg = grpc::ArenaMessage::Make();
  runtime_rpc::StreamingMessage& msg = call.msg.Get();
  msg.set_messageid(NewUUID());
  core_service::InvokeRequest* ir = msg.mutable_invokereq();
  ir->set_function(std::move(funcKey));
  ::common::Arg* a0 = ir->add_args();
  a0->set_type(::common::Arg::VALUE);
  ::common::Arg* a1 = ir->add_args();
  a1->set_type(::common::Arg::VALUE);
  const std::size_t bodyLen = req.body.size();
  a1->set_value(req.body.data(), req.body.size());
  ir->set_instanceid(call.instance->InstanceID());
  ir->set_requestid(call.requestID);
  ir->set_traceid(info->TraceID);
  GetLogger().Debugf(
      "POSIX invoke request: {messageID:%s requestID:%s traceID:%s instanceID:%s "
      "function:%s bodyLength:%d}",
      msg.messageid(), call.requestID, info->TraceID, call.instance->InstanceID(), ir->function(),
      bodyLen);
  return call;
}

bool InstanceGone(const Status& st, const runtime_service::NotifyRequest* notify) {
  constexpr int kNotFound = 1003;      // the bus has no such instance (any more)
  constexpr int kRuntimeLost = 3001;   // the runtime went away during the call
  constexpr int kNotDelivered = 3002;  // the bus could not reach the runtime
  if (!st) {
    // The acceptance's code, as InvokeResponseCheck words it.
    const std::string& text = st.error().Text();
    for (int code : {kNotFound, kRuntimeLost, kNotDelivered}) {
      if (text.find(fmt::format(" returned with error: {} ", code)) != std::string::npos)
        return true;
    }
    return false;
  }
  return notify != nullptr && (notify->code() == kNotFound || notify->code() == kRuntimeLost);
}

Status FinishCall(PreparedCall& call, Status st, runtime_service::NotifyRequest* notify,
                  httpserver::Response& rsp) {
  call.instance->EndRequest(call.requestID, call.traceID);
  if (!st) {
    GetLogger().Errorf("invoke GRPC request error: %s", st.error().Text());
    return st;
  }
  if (notify != nullptr) SetNotifyResponse(rsp, *notify);
  return Ok();
}

// The leased-instance exchange of one call, waiting on the calling thread.
Status HandleHttpRequest(httpserver::Request& req, httpserver::Response& rsp,
                         const FunctionRequestInfo* parsed) {
  auto call = PrepareCall(req, parsed, true);
  if (!call) return Fail(std::move(call.error()));
  // The asynchronous call, waited for here (the message is written from its arena).
  struct Outcome {
    Status st = Ok();
    runtime_service::NotifyRequest notify;
  };
  common::concurrency::OneShot<std::shared_ptr<Outcome>> result;
  Deps().stream->SendAsync(
      std::move(call->msg), call->requestID, grpc::InvokeResponseCheck, grpc::kNoWaitLimit,
      [result](Status st, runtime_rpc::StreamingMessage*, runtime_service::NotifyRequest* n) {
        auto o = std::make_shared<Outcome>();
        o->st = std::move(st);
        if (n != nullptr) o->notify = std::move(*n);
        result.Set(std::move(o));
      });
  std::shared_ptr<Outcome> o = result.Wait();
  return FinishCall(*call, std::move(o->st), &o->notify, rsp);
}

Status InvokePrelude(httpserver::Request& req, httpserver::Response& rsp, FunctionRequestInfo& info,
                     bool& answered, std::string& executedVersion) {
  answered = false;
  GetLogger().Debugf("function invocation begins, traceID:%s", info.TraceID);
  // The record's URN was parsed when the record was made; only its shape and version part
  // matter here.
  const std::size_t parts = std::count(info.URN.begin(), info.URN.end(), ':') + 1;
  if (parts != 6 && parts != 7) {
    GetLogger().Errorf(
        "error while parsing an URN: failed to parse urn from: %s, invalid length: %d", info.URN,
        parts);
    return Fail(std::string("parsing an URN error"));
  }
  std::string_view urnVersion;
  if (parts == 7) urnVersion = std::string_view(info.URN).substr(info.URN.rfind(':') + 1);
  std::string versionURN;
  executedVersion = std::string(urnVersion);
  if (IsAliasVersion(urnVersion) && info.StateKey.empty()) {
    versionURN = Deps().aliases->GetFuncVersionURN(info.URN);
    auto resolved = common::urnutils::GetFunctionInfo(versionURN);
    if (!resolved) return Fail(std::move(resolved.error()));
    info.Version = resolved->Version;
    executedVersion = resolved->Version;
    req.SetHeader("X-Tag-AliasUrn", info.URN);
  } else {
    versionURN = info.URN;
  }
  GetLogger().Debugf("after function invoke alias, traceID:%s", info.TraceID);
  Resources res = GetInsResource(info, req);
  if (res.code != 0) {
    ProcessResourceErr(res.code, res.message, rsp);
    answered = true;
    return Ok();
  }
  SetHeader(info, req, versionURN, std::move(res.cpu), std::move(res.memory));
  return Ok();
}

void SetInvokeHeaders(httpserver::Response& rsp, std::string executedVersion,
                      std::string_view traceID) {
  rsp.SetHeader("X-Executed-Version", std::move(executedVersion));
  rsp.SetHeader("X-Trace-ID", std::string(traceID));
}

Status Invoke(httpserver::Request& req, httpserver::Response& rsp, FunctionRequestInfo& info) {
  bool answered = false;
  std::string executedVersion;
  if (Status st = InvokePrelude(req, rsp, info, answered, executedVersion); !st || answered)
    return st;
  if (Status st = HandleHttpRequest(req, rsp, &info); !st) return st;
  SetInvokeHeaders(rsp, std::move(executedVersion), req.Header("X-Trace-ID").value_or(""));
  GetLogger().Debugf("function invoke end, traceID:%s", info.TraceID);
  return Ok();
}

}  // namespace taskweave::frontend_invoke::frontend
