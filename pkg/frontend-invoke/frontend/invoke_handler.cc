// The invocation HTTP handlers (the registered asynchronous route and the blocking one),
// DirectInvoke and the diagnostic routes.
#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <mutex>
#include <vector>

#include "pkg/common/aliasroute/aliasroute.h"
#include "pkg/common/concurrency/elastic_executor.h"
#include "pkg/common/gofmt/forms.h"
#include "pkg/common/httpserver/router.h"
#include "pkg/common/jsoncodec/text.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/ratelimit/ratelimit.h"
#include "pkg/common/urnutils/urnutils.h"
#include "pkg/frontend-invoke/constant/config.h"
#include "pkg/frontend-invoke/frontend/grace.h"
#include "pkg/frontend-invoke/frontend/invoke.h"
#include "pkg/frontend-invoke/frontend/road.h"
#include "pkg/frontend-invoke/frontend/uuid.h"
#include "pkg/frontend-invoke/functionlb/nodes.h"
#include "pkg/frontend-invoke/functionlb/workers.h"
#include "pkg/frontend-invoke/future/future.h"
#include "pkg/frontend-invoke/grpc/stream.h"
#include "pkg/frontend-invoke/httptrigger/httptrigger.h"
#include "pkg/frontend-invoke/instancepool/instance_cache.h"
#include "pkg/frontend-invoke/log/interfacelog.h"
#include "pkg/frontend-invoke/metadata/metadata.h"
#include "pkg/frontend-invoke/statuscode/statuscode.h"
#include "pkg/frontend-invoke/trafficlimit/trafficlimit.h"
#include "pkg/frontend-invoke/util/util.h"

namespace taskweave::frontend_invoke::frontend {

namespace httpserver = common::httpserver;
using common::logger::GetLogger;
using common::logger::Level;

namespace {

// SetLogAndSendResponse compares an error's text with this one and, on an exact match, puts 4022
// in the body. A changed wording on either side would silently bring back the general code.
constexpr std::string_view kNodeLabelUnavailable = "selected nodelabel is not available";
// Put into an asynchronous call's future when its RoadCall is destroyed without having completed,
// so that a query gets an error instead of waiting on.
constexpr std::string_view kRoadDropped = "the invocation ended without an answer";
// Shared by the per-tenant refusal and the diagnostic routes' refusal; both send it with code
// 4023.
constexpr std::string_view kNoTokens = "failed to get any tokens from token bucket for the request";

// Wall-clock milliseconds. A log record's Cost first holds such an arrival time and is later
// replaced by the difference to a second reading, so both readings must come from here.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What SendResponseAndWriteLog needs for one answer. The message is a view, so the text behind it
// has to live until that call returns; the callers pass constants or the text of an error they
// still hold.
struct LogInfo {
  // The HTTP status of the answer; innerCode is the separate number that goes into the JSON body
  // and the log record.
  int code = 0;
  int innerCode = 0;
  std::string_view message;
  log::InterfaceLog* logger = nullptr;  // null: an empty record
};

// Status and JSON body; then the access-log record (Cost 0 when it has no arrival time).
void SendResponseAndWriteLog(const LogInfo& li, httpserver::Response& rsp) {
  // The response is filled before the log switch is looked at, so the caller gets the same answer
  // whether access logging is on or off.
  rsp.status = li.code;
  AppendErrorBody(rsp.body, li.innerCode, li.message);
  if (!log::Enabled()) return;
  log::InterfaceLog empty;
  // A record handed in is completed in place; without one a local empty record is written, which
  // carries just the codes, the text and a Cost of 0.
  log::InterfaceLog& rec = li.logger ? *li.logger : empty;
  rec.Code = std::to_string(li.code);
  rec.InnerCode = std::to_string(li.innerCode);
  rec.Desc = std::string(li.message);
  // On entry Cost is an arrival time: 1000 read at 1250 becomes 250. Zero means no arrival was
  // noted and must stay zero, or the record would show the whole time since the epoch.
  rec.Cost = rec.Cost == 0 ? 0 : NowMillis() - rec.Cost;
  log::Write(rec);
}

// Asks the function's token bucket. True means that the refusal (500, code 4021) is already in
// rsp, so the caller must stop and leave the response as it is.
bool TrafficLimitRefused(std::string_view urn, httpserver::Response& rsp) {
  Status st = Deps().limits->TrafficLimit(urn);
  if (st) return false;
  GetLogger().Warnf("%s", st.error().Text());
  SendResponseAndWriteLog(LogInfo{500, 4021, st.error().Text(), nullptr}, rsp);
  return true;
}

// An absent InvokeLimit section counts as switched off. The configuration is read anew for each
// request, so a change takes effect with the next one.
bool InvokeLimitEnabled() {
  const auto& il = Deps().config->InvokeLimit;
  return il && il->Enable;
}

}  // namespace

// The body limit in MiB, or 0 when the configuration has no HTTP section. A setting of 1 allows
// 1048576 bytes, and a body of 1048577 is refused.
int64_t MaxBodyMiB(const constant::Config& cfg) {
  return cfg.HTTP ? static_cast<int64_t>(cfg.HTTP->MaxRequestBodySize) : 0;
}

namespace {

// JudgeInvokeLimit answers true for a refusal, the reverse of TrafficLimit, whose good Status
// means go on. As there, true from this function means that rsp holds the answer.
bool InvokeLimitRefused(std::string_view tenant, httpserver::Response& rsp) {
  if (!trafficlimit::JudgeInvokeLimit(tenant, *Deps().invokeLimiter)) return false;
  GetLogger().Warnf("%s", kNoTokens);
  SendResponseAndWriteLog(LogInfo{500, 4023, kNoTokens, nullptr}, rsp);
  return true;
}

// Turns a URN into the record the rest of the road works on: parse, validate, then settle the
// version from the URN, else from the query, else "$latest". FutureID is left empty; the callers
// fill it, since it is the trace id for a synchronous call and a new id for an asynchronous one.
Result<FunctionRequestInfo> CreateRequest(httpserver::Request& req, std::string traceID,
                                          std::string_view urn) {
  auto parsed = common::urnutils::GetFunctionInfo(urn);
  if (!parsed) return Fail(std::move(parsed.error()));
  common::urnutils::BaseURN& u = *parsed;
  if (Status st = u.Valid(static_cast<int>(Deps().config->FunctionCapability)); !st) {
    GetLogger().Errorf("invalid function name,err is %s", st.error().Text());
    return Fail(std::move(st.error()));
  }
  // A URN can parse and still have an empty part: zd:cn::t1:function:0-svc-fn:1 gets this far and
  // is refused here for its missing business id.
  if (u.BusinessID.empty() || u.TenantID.empty() || u.Name.empty())
    return Fail(fmt::format("wrong function name {}", urn));
  FunctionRequestInfo info;
  // The alias comes from the URN alone. A version given as "qualifier=prod" leaves it empty, so
  // such a call is not taken for an alias call.
  info.Alias = u.GetAlias();
  if (!u.Version.empty()) {
    info.URN = std::string(urn);
    info.Version = std::move(u.Version);
  } else {
    // The query is consulted just when the URN names no version, so a version in the URN wins over
    // a qualifier.
    std::optional<std::string> q = req.QueryValue("qualifier");
    // An empty "qualifier" counts as absent.
    info.Version = q && !q->empty() ? std::move(*q) : std::string("$latest");
    // One extra byte for the colon. With qualifier=2 the URN zd:cn:b1:t1:function:0-svc-fn becomes
    // zd:cn:b1:t1:function:0-svc-fn:2, so later steps find a version in it in either case.
    info.URN.reserve(urn.size() + 1 + info.Version.size());
    info.URN.append(urn).append(":").append(info.Version);
  }
  info.BusinessID = std::move(u.BusinessID);
  info.TenantID = std::move(u.TenantID);
  info.Name = std::move(u.Name);
  info.AppID = ExtractAK(req);
  // Header values are copied into strings of their own, because on the asynchronous road this
  // record outlives the request whose text they come from.
  info.StateKey = std::string(req.Header("X-State-Key").value_or(""));
  info.NodeLabel = std::string(req.Header("X-Node-Label").value_or(""));
  info.TraceID = std::move(traceID);
  return info;
}

// The checks the invocation route and InvokeHandler share. An empty result means that rsp already
// holds the refusal. The order matters: a request that is too large or cannot be parsed is turned
// away before it takes a token from either limiter.
std::optional<FunctionRequestInfo> InvokeFilter(httpserver::Request& req,
                                                httpserver::Response& rsp) {
  const constant::Config& cfg = *Deps().config;
  if (auto tooLarge = util::CheckRequestBodySize(req.body, MaxBodyMiB(cfg))) {
    GetLogger().Errorf("the size of request body is out of range");
    // The first argument selects the HTTP status (500) and the second is the code in the body
    // (4040), so the two can differ.
    SetLogAndSendResponse(statuscode::kFrontendStatusInternalError, util::kRequestBodyTooLarge,
                          tooLarge->Error(), rsp);
    return std::nullopt;
  }
  auto info = ProcessRequest(req);
  if (!info) {
    GetLogger().Errorf("err when process http request, err: %s", info.error().Text());
    SetLogAndSendResponse(statuscode::kFrontendStatusBadRequest,
                          statuscode::kFrontendStatusBadRequest, info.error().Text(), rsp);
    return std::nullopt;
  }
  // The bucket is asked with the URN as CreateRequest completed it, before an alias is resolved.
  // TrafficLimitDisable skips this step alone; the tenant limit below has its own switch.
  if (!cfg.TrafficLimitDisable && TrafficLimitRefused(info->URN, rsp)) return std::nullopt;
  if (InvokeLimitEnabled() && InvokeLimitRefused(info->TenantID, rsp)) return std::nullopt;
  return std::move(*info);
}

// Expects the arrival time in rec.Cost and turns it into the elapsed milliseconds. There is no
// exception for zero here, so the caller must have set it.
void WriteInterfaceLog(log::InterfaceLog& rec, std::string_view desc, int status, int inner) {
  rec.Cost = NowMillis() - rec.Cost;
  rec.Desc = std::string(desc);
  rec.Code = std::to_string(status);
  rec.InnerCode = std::to_string(inner);
  log::Write(rec);
}

// A synchronous call's status under its trace id for the handler's run.
struct StatusScope {
  explicit StatusScope(std::string_view id)
      : id(id), status(Deps().futures->AddRequestStatus(id)) {}
  ~StatusScope() { Deps().futures->RemoveRequestStatus(id, status.get()); }
  // An own copy, since the destructor needs the id after the view passed to the constructor may
  // have ended.
  std::string id;
  std::shared_ptr<future::RequestStatus> status;
};

// Counts a blocking handler for as long as it runs. JoinHandler's answer is kept and handed back
// to LeaveHandler, so that a handler which was not counted is not subtracted either. RoadCall does
// the same by hand, because its call goes on after the handler function has returned.
struct HandlerScope {
  HandlerScope() : joined(JoinHandler()) {}
  ~HandlerScope() { LeaveHandler(joined); }
  const bool joined;
};

}  // namespace

// ---- shared pieces ----

void SetLogAndSendResponse(int statusInner, int bodyInner, std::string_view text,
                           httpserver::Response& rsp) {
  // A status code without a mapping is answered as 200.
  const int status = statuscode::HTTPStatus(statusInner).value_or(200);
  // The code in the body follows the error text here: the node label error arrives as plain text
  // through the general failure path and gets its own number at this point.
  const int code = text == kNodeLabelUnavailable ? 4022 : bodyInner;
  SendResponseAndWriteLog(LogInfo{status, code, text, nullptr}, rsp);
}

bool InvokeLimitOn() { return InvokeLimitEnabled(); }

// The limiter check of the diagnostic routes, which belong to no tenant and share the bucket of
// tenant "0". True means that rsp is filled and the handler must return.
bool TenantZeroRefused(httpserver::Response& rsp) {
  if (!InvokeLimitEnabled() || !trafficlimit::JudgeInvokeLimit("0", *Deps().invokeLimiter))
    return false;
  util::SetErrorResponse(rsp, 500, 4023, kNoTokens);
  return true;
}

// Deep copy of a request for work that outlives the I/O thread's part. The text goes into one
// arena string and the copied fields are views into it. Values attached with SetValue are not
// carried over, which is why InvokeAsync sets the status on the copy itself. The caller owns the
// returned object.
CallContext* CopyRequest(const httpserver::Request& src) {
  auto* ctx = new CallContext();
  // The sum must cover each piece that keep() appends below. A field added there but not here
  // could make the arena grow and leave the earlier views dangling.
  std::size_t n = src.method.size() + src.target.size() + src.path.size() + src.query.size() +
                  src.host.size() + src.proto.size() + src.remoteAddress.size() + src.body.size();
  for (const auto& h : src.headers) n += h.name.size() + h.value.size();
  for (const auto& p : src.Params()) n += p.name.size() + p.value.size();
  // Reserved once and in full, so that no append moves the buffer while views already point into
  // it.
  ctx->arena.reserve(n);
  // Notes the offset before appending and returns a view of the new piece. With 4 bytes of method
  // already stored, a target of 10 bytes is viewed at offset 4.
  auto keep = [&](std::string_view s) {
    const std::size_t off = ctx->arena.size();
    ctx->arena.append(s);
    return std::string_view(ctx->arena.data() + off, s.size());
  };
  httpserver::Request& r = ctx->req;
  r.method = keep(src.method);
  r.target = keep(src.target);
  r.path = keep(src.path);
  r.query = keep(src.query);
  r.host = keep(src.host);
  r.proto = keep(src.proto);
  r.remoteAddress = keep(src.remoteAddress);
  r.tls = src.tls;
  r.headerBytes = src.headerBytes;
  ctx->headers.reserve(src.headers.size());
  for (const auto& h : src.headers) ctx->headers.push_back({keep(h.name), keep(h.value)});
  r.headers = ctx->headers;
  r.MutableParams().reserve(src.Params().size());
  for (const auto& p : src.Params()) r.MutableParams().push_back({keep(p.name), keep(p.value)});
  r.body = keep(src.body);
  return ctx;
}

// Allocated once and not destroyed, so threads still running while the process exits can use it.
// The initialisation of a function-local static is thread-safe.
InvokeDeps& ProcessInvokeDeps() {
  static InvokeDeps* deps = new InvokeDeps();
  return *deps;
}

// Fills in the parts that are still unset, so a test or the start-up code assigns its own parts
// first and calls this afterwards. The stream and the instance provider get no default here and
// have to be set by the caller.
void UseProcessParts(InvokeDeps& d) {
  if (!d.config) d.config = &constant::GetConfig();
  if (!d.futures) d.futures = &future::GetManager();
  if (!d.limits) d.limits = &trafficlimit::ProcessLimits();
  if (!d.invokeLimiter) d.invokeLimiter = &common::ratelimit::GetInvokeLimiter();
  if (!d.aliases) d.aliases = &common::aliasroute::AliasTable();
  if (!d.metadata) d.metadata = &metadata::GetCache();
  if (!d.workers) d.workers = &functionlb::GetWorkers();
  if (!d.nodes) d.nodes = &functionlb::GetNodes();
  if (!d.triggers) d.triggers = &httptrigger::GetTriggerInfoMgr();
  if (!d.instanceClient) d.instanceClient = util::NewHTTPClient();
  if (!d.groupClient) d.groupClient = util::NewHTTPClient();
  if (!d.run)
    d.run = [](std::function<void()> fn) {
      // Submit gets a copy of fn, so the original can still run on the calling thread when the
      // executor refuses the task; the work is then late but not lost.
      if (!common::concurrency::ElasticExecutor::Default().Submit(fn)) fn();
    };
  if (!d.invokeAsync) d.invokeAsync = InvokeAsync;
  if (!d.busChannel) d.busChannel = ProcessBusChannel;
}

InvokeDeps& Deps() { return ProcessInvokeDeps(); }

void AppendJSONString(std::string& out, std::string_view s) {
  common::jsoncodec::AppendString(out, s);
}

// Replaces the first "function-name" parameter or adds one. Parameters are views, so the text is
// stored in the request and lives as long as it does.
void SetFunctionNameParam(httpserver::Request& req, std::string_view value) {
  std::string_view kept = req.Store(std::string(value));
  for (auto& p : req.MutableParams()) {
    if (p.name == "function-name") {
      p.value = kept;
      return;
    }
  }
  req.MutableParams().push_back({"function-name", kept});
}

// Makes sure that the request carries a usable trace id and returns the same value. An id of 200
// characters is cut to the limit, a missing or empty one becomes a new UUID, and another is taken
// as it came.
std::string InitTraceID(httpserver::Request& req) {
  std::string_view t = req.Header("X-Trace-ID").value_or("");
  if (t.size() > kMaxTraceIDLength) {
    // Copied out first: t views the header that SetHeader is about to replace.
    std::string cut(t.substr(0, kMaxTraceIDLength));
    req.SetHeader("X-Trace-ID", cut);
    return cut;
  }
  if (t.empty()) {
    std::string id = NewUUID();
    req.SetHeader("X-Trace-ID", id);
    return id;
  }
  return std::string(t);
}

// Reads the application id out of the authorization header: "HMAC appid=abc, signature=x" gives
// "abc". A missing header or a missing key gives an empty id, which does not fail the call.
std::string ExtractAK(const httpserver::Request& req) {
  auto auth = req.Header("authorization");
  if (!auth) return {};
  constexpr std::string_view kKey = "appid=";
  const std::size_t at = auth->find(kKey);
  if (at == std::string_view::npos) {
    // The log gets a fixed text, not the header, so that no credential ends up in it.
    GetLogger().Warnf("failed to extract ak from authorization %s",
                      "error parse authorization appid= *****");
    return {};
  }
  std::string_view piece = auth->substr(at + kKey.size());
  // A second "appid=" ends the value, and so does ", " below. When neither is found, substr takes
  // the rest of the header.
  piece = piece.substr(0, piece.find(kKey));
  return std::string(piece.substr(0, piece.find(", ")));
}

// Takes the URN from the route parameter. The trace id is settled first, so the request carries
// one even if the steps after it fail.
Result<FunctionRequestInfo> ProcessRequest(httpserver::Request& req) {
  std::string traceID = InitTraceID(req);
  // Kept apart from the URN's text: a parameter that is missing gets its own error, while one that
  // is present but empty goes on to the URN parser.
  bool found = false;
  std::string_view urn;
  for (const auto& p : req.Params()) {
    if (p.name == "function-name") {
      found = true;
      urn = p.value;
      break;
    }
  }
  if (!found) return Fail(std::string("found no function name (URN)"));
  // The level is checked first so that the anonymised URN is not built for a line nobody writes.
  if (GetLogger().Enabled(Level::kDebug))
    GetLogger().Debugf("request URN is coming: %s, traceID: %s",
                       common::urnutils::AnonymizeTenantURN(urn), traceID);
  return CreateRequest(req, std::move(traceID), urn);
}

// ---- handlers ----

namespace {

// The end of a successful invocation: the graceful-exit close, the inner-code line and the
// access-log record.
void AfterInvoke(const FunctionRequestInfo& info, int64_t arrival, httpserver::Response& rsp) {
  // Once a graceful exit has begun, calls are still served, but the client is told to drop its
  // connection and open the next one elsewhere.
  if (GraceExitFlag()) rsp.SetHeader("Connection", "close");
  int inner = 0;
  std::string_view innerText = rsp.Header("X-Inner-Code").value_or("");
  auto [end, ec] = std::from_chars(innerText.data(), innerText.data() + innerText.size(), inner);
  // The whole text has to be a number: "12x" parses as 12 but stops early, so it counts as a
  // failure and is logged as 0. A failure changes the log alone, not the reply.
  if (innerText.empty() || ec != std::errc() || end != innerText.data() + innerText.size()) {
    inner = 0;
    // The usual case (no header) formats no extra text.
    if (innerText.empty()) {
      GetLogger().Errorf("failed to parse inner code %s, traceID %s: %s", innerText, info.TraceID,
                         "strconv.Atoi: parsing \"\": invalid syntax");
    } else {
      GetLogger().Errorf(
          "failed to parse inner code %s, traceID %s: %s", innerText, info.TraceID,
          "strconv.Atoi: parsing " + common::gofmt::Quote(innerText) + ": invalid syntax");
    }
  }
  if (!log::Enabled()) return;
  log::InterfaceLog rec;
  rec.BusinessID = info.BusinessID;
  rec.SrcAppID = info.AppID;
  rec.Alias = info.Alias;
  rec.Version = info.Version;
  rec.FunctionName = info.Name;
  rec.TraceID = info.TraceID;
  // WriteInterfaceLog expects the arrival time here and makes the duration of it.
  rec.Cost = arrival;
  // A status of 0 means that none was set on the response; it is recorded as 200.
  WriteInterfaceLog(rec, "success", rsp.status == 0 ? 200 : rsp.status, inner);
}

// The end of DirectInvoke's road that did not fail: status 200 and its record.
void DirectInvoked(httpserver::Response& rsp) {
  // The road leaves the status of a direct call to this function, so it has to run before the
  // response is sent.
  rsp.status = statuscode::HTTPStatus(statuscode::kFrontendStatusOk).value_or(200);
  if (!log::Enabled()) return;
  log::InterfaceLog rec;
  rec.Code = "200";
  rec.InnerCode = "200200";
  rec.Desc = "OK";
  log::Write(rec);
}

// Turns an error of the road into the general 500 answer. The text passes through
// SetLogAndSendResponse, where the node label error still gets its own code.
void InvokeFailed(const Status& st, httpserver::Response& rsp) {
  SetLogAndSendResponse(statuscode::kFrontendStatusInternalError,
                        statuscode::kFrontendStatusInternalError, st.error().Text(), rsp);
}

// One invocation on the asynchronous road: what outlives the I/O thread's part of it. The call
// is sent from the I/O thread when an instance has a free slot, else from an executor task
// that may wait for one; the answer completes the Responder from the stream's completion.
struct RoadCall {
  // For an asynchronous call its send function does nothing; the Response inside serves as the
  // buffer that Complete moves into the future.
  httpserver::Responder responder;
  FunctionRequestInfo info;
  int64_t arrival = 0;
  // Filled by InvokePrelude and moved into the reply headers when the call succeeds. A retry
  // happens before that move, so the second answer still finds it.
  std::string executedVersion;
  // Kept as a string because the request is gone when the answer arrives.
  std::string traceHeader;
  PreparedCall call;
  // The request, copied when the road goes on off the I/O thread or may have to try again.
  std::unique_ptr<CallContext> copy;
  // A synchronous call's status under its trace id, filed without an allocation of its own
  // (the store's entry shares this record) and taken out when the call ends.
  future::RequestStatus statusStorage;
  // Points at statusStorage for a synchronous call and stays null otherwise; Complete uses it to
  // tell whether there is an entry to remove.
  future::RequestStatus* status = nullptr;
  // An asynchronous call: the outcome goes to the future, the caller has been answered.
  std::shared_ptr<future::Future> future;
  // The error of an asynchronous call, or Ok when the reply itself is the outcome.
  Status err = Ok();
  bool retried = false;
  bool joined = false;  // counted among the handlers a graceful exit waits for
  // Set by Complete, so the destructor can tell a finished call from one that was dropped on the
  // way.
  bool finished = false;
  // DirectInvoke's road (the trigger endpoint): its own success status and log record.
  bool direct = false;
  // Where the call's status and future are filed (taken at the start: the call may end after
  // its frontend stopped serving).
  future::Manager* futures = Deps().futures;

  // Reached with finished still false when the last reference goes away without an answer. The
  // handler count is given back and the future gets an error; otherwise a graceful exit or a
  // waiting query would wait for a call that no longer exists.
  ~RoadCall() {
    if (finished) return;
    LeaveHandler(joined);
    if (future) future->Complete(Fail(std::string(kRoadDropped)), {}, futures->Clock().Now());
  }
  // The one regular end of a call. The caller must hold a reference of its own: removing the
  // status drops the one the store has, and the members are still used after that. The response
  // goes out last, when the status is already unfiled.
  void Complete() {
    finished = true;
    LeaveHandler(joined);
    if (status) futures->RemoveRequestStatus(info.TraceID, status);
    if (future)
      future->Complete(std::move(err), std::move(responder.Reply()), futures->Clock().Now());
    responder.Send();
  }
  // Ends the call with an error. An asynchronous call keeps the error for its query, which makes
  // the answer from it; a synchronous one is answered now.
  void Failed(Status st) {
    if (future) {
      err = std::move(st);
    } else {
      InvokeFailed(st, responder.Reply());
    }
    Complete();
  }
};

// Declared ahead because the functions form a loop: sending leads to the answer, the answer may
// lead to a retry, and the retry sends again.
void SendRoadCall(std::shared_ptr<RoadCall> road);

// The rest of the road on a thread that may wait (for a slot, or a new lease).
void ContinueOffThread(std::shared_ptr<RoadCall> road) {
  Deps().run([road]() mutable {
    // The last argument allows PrepareCall to wait, which is why this runs through Deps().run. It
    // reads the kept copy, so the road must have one before it gets here.
    auto prepared = PrepareCall(road->copy->req, &road->info, true);
    if (!prepared) {
      road->Failed(Fail(std::move(prepared.error())));
      return;
    }
    // On a retry this replaces the call that was bound to the instance that is gone.
    road->call = std::move(*prepared);
    SendRoadCall(std::move(road));
  });
}

void OnRoadAnswer(const std::shared_ptr<RoadCall>& road, Status st,
                  runtime_service::NotifyRequest* notify) {
  httpserver::Response& rsp = road->responder.Reply();
  // Judged before FinishCall, which takes the Status by move.
  const bool gone = InstanceGone(st, notify);
  // The instance is gone: its lease ends, and the call goes once more to another instance.
  if (gone && !road->retried && road->copy) {
    // The lease is ended and the instance discarded before a new one is asked for, so that the
    // second try is not handed the same instance.
    road->call.instance->EndRequest(road->call.requestID, road->call.traceID);
    road->call.instance->Discard();
    GetLogger().Warnf("the instance %s of request %s is gone, the call goes to another one",
                      road->call.instance->InstanceID(), road->call.requestID);
    // Set before the hand-over, since the other thread may finish the next try at once. After
    // ContinueOffThread this thread must not touch the road.
    road->retried = true;
    ContinueOffThread(road);
    return;
  }
  Status done = FinishCall(road->call, std::move(st), notify, rsp);
  // A second instance that is gone gets no further try, but it is discarded too, so later calls do
  // not meet it. FinishCall comes first because it still works with the call.
  if (gone) road->call.instance->Discard();
  if (!done) {
    road->Failed(std::move(done));
    return;
  }
  // Success alone gets the version and trace headers; the failure path has returned above.
  SetInvokeHeaders(rsp, std::move(road->executedVersion), road->traceHeader);
  GetLogger().Debugf("function invoke end, traceID:%s", road->info.TraceID);
  // A direct call has its own status and record, and a synchronous one gets the log record and the
  // closing header. An asynchronous call gets neither, as its submitter was answered long ago.
  if (road->direct) {
    DirectInvoked(rsp);
  } else if (!road->future) {
    AfterInvoke(road->info, road->arrival, rsp);
  }
  road->Complete();
}

void SendRoadCall(std::shared_ptr<RoadCall> road) {
  // Bound before road moves into the callback. The reference stays valid because the callback then
  // owns the same RoadCall, and its reference keeps the record alive until the answer comes.
  PreparedCall& call = road->call;
  Deps().stream->SendAsync(std::move(call.msg), call.requestID, grpc::InvokeResponseCheck,
                           grpc::kNoWaitLimit,
                           [road = std::move(road)](Status st, runtime_rpc::StreamingMessage*,
                                                    runtime_service::NotifyRequest* notify) {
                             OnRoadAnswer(road, std::move(st), notify);
                           });
}

}  // namespace

// The blocking form of the road: its thread stays in Invoke until the answer is there. The scopes
// undo the handler count and the filed status on each return.
void InvokeHandler(httpserver::Request& req, httpserver::Response& rsp) {
  const int64_t arrival = NowMillis();
  HandlerScope scope;
  auto info = InvokeFilter(req, rsp);
  if (!info) return;
  // The match is exact: "TRUE" or any other spelling runs the call synchronously.
  if (req.Header("X-ASYNC").value_or("") == "true") {
    Deps().invokeAsync(req, rsp, *info);
    return;
  }
  // A synchronous call is filed under its trace id, so a client that chose the id can cancel the
  // call by it.
  info->FutureID = info->TraceID;
  StatusScope status(info->TraceID);
  req.SetValue(kStatusKey, status.status);
  if (Status st = Invoke(req, rsp, *info); !st) {
    InvokeFailed(st, rsp);
    return;
  }
  AfterInvoke(*info, arrival, rsp);
}

namespace {

// The road after the filter: alias, resources, then the call on a free slot now or off the I/O
// thread.
void StartRoad(std::shared_ptr<RoadCall> road, httpserver::Request& req) {
  httpserver::Response& rsp = road->responder.Reply();
  // Tells an answer the prelude wrote itself, such as code 4024 for missing metadata, from an
  // error that still has to be turned into one.
  bool answered = false;
  if (Status st = InvokePrelude(req, rsp, road->info, answered, road->executedVersion); !st) {
    road->Failed(std::move(st));
    return;
  }
  if (answered) {
    if (road->direct) DirectInvoked(rsp);
    road->Complete();
    return;
  }
  // Read here because the request does not last until the answer; InitTraceID has made sure that
  // the header is set.
  road->traceHeader = std::string(req.Header("X-Trace-ID").value_or(""));
  // The request is kept for a second try on another instance (and for the wait off the I/O
  // thread when no instance is free now).
  if (!road->copy) road->copy.reset(CopyRequest(req));
  // The last argument forbids waiting, since this may be the I/O thread. A result without an
  // instance is therefore no error: it means that no slot is free now and the road goes on
  // elsewhere.
  auto prepared = PrepareCall(road->copy->req, &road->info, false);
  if (!prepared) {
    road->Failed(Fail(std::move(prepared.error())));
    return;
  }
  if (!prepared->instance) {
    ContinueOffThread(std::move(road));
    return;
  }
  road->call = std::move(*prepared);
  SendRoadCall(std::move(road));
}

}  // namespace

// Answers with a new future id at once and lets the call run on a road of its own. That road does
// not join the handler count, so a graceful exit does not wait for it. The id is also written into
// the caller's info.
void InvokeAsync(httpserver::Request& req, httpserver::Response& rsp, FunctionRequestInfo& info) {
  future::Manager& m = *Deps().futures;
  info.FutureID = NewUUID();
  auto road = std::make_shared<RoadCall>();
  road->arrival = NowMillis();
  road->future = std::make_shared<future::Future>();
  // Status and future are filed before the road starts, because the call may end inside StartRoad
  // and a query with the id must then find its outcome.
  auto status = m.AddRequestStatus(info.FutureID);
  m.AddFuture(info.FutureID, road->future);
  road->responder = httpserver::Responder([](httpserver::Response&&) {});
  road->info = info;
  // Copied right away, as the request ends with the submitting handler. The status goes onto the
  // copy, which is what the road reads.
  road->copy.reset(CopyRequest(req));
  road->copy->req.SetValue(kStatusKey, status);
  // The spacing around the colon is part of the reply: {"futureID" : "<36 characters>"}.
  rsp.body.clear();
  rsp.body.append("{\"futureID\" : \"").append(info.FutureID).append("\"}");
  // The reference is taken before road is moved away; the copy belongs to the RoadCall, not to the
  // pointer.
  httpserver::Request& copy = road->copy->req;
  StartRoad(std::move(road), copy);
}

// The registered route. It uses the same checks as InvokeHandler but holds no thread while the
// function runs: the RoadCall carries the Responder until the answer comes.
void InvokeRoute(httpserver::Request& req, httpserver::Responder responder) {
  auto road = std::make_shared<RoadCall>();
  road->arrival = NowMillis();
  road->joined = JoinHandler();
  road->responder = std::move(responder);
  httpserver::Response& rsp = road->responder.Reply();
  auto info = InvokeFilter(req, rsp);
  if (!info) {
    // With neither a status nor a future set, Complete just leaves the handler count and sends
    // what the filter wrote.
    road->Complete();
    return;
  }
  if (req.Header("X-ASYNC").value_or("") == "true") {
    // The submitted call gets a RoadCall of its own; this one carries nothing but the reply with
    // the future id.
    Deps().invokeAsync(req, rsp, *info);
    road->Complete();
    return;
  }
  info->FutureID = info->TraceID;
  road->info = std::move(*info);
  // The status lives inside the RoadCall. The shared_ptr filed below points at it but shares
  // ownership of the whole record, so no second allocation is needed.
  road->status = &road->statusStorage;
  // The entry keeps the call record alive until the call ends (Complete takes it out).
  road->futures->AddRequestStatusView(road->info.TraceID,
                                      std::shared_ptr<future::RequestStatus>(road, road->status));
  StartRoad(std::move(road), req);
}

// Runs a call whose URN the caller already knows. Unlike the invocation route it does not check
// the body size, takes a traffic token even when TrafficLimitDisable is set, ignores X-ASYNC and
// does not join the handler count.
void DirectInvoke(httpserver::Request& req, httpserver::Response& rsp, std::string_view urn) {
  std::string traceID = InitTraceID(req);
  auto info = CreateRequest(req, traceID, urn);
  if (!info) {
    GetLogger().Errorf("failed to process http request, traceID %s: %s", traceID,
                       info.error().Text());
    SetLogAndSendResponse(statuscode::kFrontendStatusBadRequest,
                          statuscode::kFrontendStatusBadRequest, info.error().Text(), rsp);
    return;
  }
  if (TrafficLimitRefused(info->URN, rsp)) return;
  if (InvokeLimitEnabled() && InvokeLimitRefused(info->TenantID, rsp)) return;
  info->FutureID = info->TraceID;
  StatusScope status(info->TraceID);
  req.SetValue(kStatusKey, status.status);
  if (Status st = Invoke(req, rsp, *info); !st) {
    SetLogAndSendResponse(statuscode::kFrontendStatusInternalError,
                          statuscode::kFrontendStatusInternalError, st.error().Text(), rsp);
    return;
  }
  DirectInvoked(rsp);
}

// DirectInvoke on the asynchronous road: the same checks in the same order, with the answer sent
// through the Responder. The direct flag makes the road end in DirectInvoked instead of
// AfterInvoke.
void DirectInvokeRoute(httpserver::Request& req, std::string_view urn,
                       httpserver::Responder responder) {
  auto road = std::make_shared<RoadCall>();
  road->arrival = NowMillis();
  road->direct = true;
  road->responder = std::move(responder);
  httpserver::Response& rsp = road->responder.Reply();
  std::string traceID = InitTraceID(req);
  auto info = CreateRequest(req, traceID, urn);
  if (!info) {
    GetLogger().Errorf("failed to process http request, traceID %s: %s", traceID,
                       info.error().Text());
    SetLogAndSendResponse(statuscode::kFrontendStatusBadRequest,
                          statuscode::kFrontendStatusBadRequest, info.error().Text(), rsp);
    road->Complete();
    return;
  }
  // The order of the operands keeps a call refused by the function's bucket from also taking a
  // token of its tenant.
  if (TrafficLimitRefused(info->URN, rsp) ||
      (InvokeLimitEnabled() && InvokeLimitRefused(info->TenantID, rsp))) {
    road->Complete();
    return;
  }
  info->FutureID = info->TraceID;
  road->info = std::move(*info);
  road->status = &road->statusStorage;
  road->futures->AddRequestStatusView(road->info.TraceID,
                                      std::shared_ptr<future::RequestStatus>(road, road->status));
  StartRoad(std::move(road), req);
}

void AliasHandler(httpserver::Request&, httpserver::Response& rsp) {
  HandlerScope scope;
  if (TenantZeroRefused(rsp)) return;
  rsp.body = Deps().aliases->String();
}

void WorkersHandler(httpserver::Request& req, httpserver::Response& rsp) {
  HandlerScope scope;
  if (TenantZeroRefused(rsp)) return;
  auto& workers = *Deps().workers;
  // With a functionName the answer is one function's workers as JSON, or 404 if there are none to
  // show. Without it the plain text of all workers is returned, which is empty when none are
  // known.
  if (auto name = req.QueryValue("functionName")) {
    auto json = workers.WorkerJSON(*name);
    if (!json) {
      SendResponseAndWriteLog(
          LogInfo{404, statuscode::kFrontendStatusNotFound, "Not Found", nullptr}, rsp);
      return;
    }
    rsp.SetHeader("Content-Type", "application/json");
    rsp.body = std::move(*json);
    return;
  }
  rsp.body = workers.String();
}

// Makes an asynchronous route out of a blocking handler: the I/O thread copies the request and
// hands it to Deps().run, and the answer is sent once the handler returns.
httpserver::AsyncHandler OffloadHandler(httpserver::Handler handler) {
  // One offloaded request: its copy and the answer's Responder (move-only, so the task holds it
  // by pointer).
  struct Offloaded {
    std::unique_ptr<CallContext> ctx;
    httpserver::Responder responder;
  };
  // One handler object serves all requests of the route; the tasks share it, so it must bear being
  // called from several threads at once.
  auto shared = std::make_shared<httpserver::Handler>(std::move(handler));
  return [shared](httpserver::Request& req, httpserver::Responder responder) {
    // A std::function needs a callable that can be copied, so the task captures a plain pointer to
    // the move-only state.
    auto* call =
        new Offloaded{std::unique_ptr<CallContext>(CopyRequest(req)), std::move(responder)};
    Deps().run([shared, call] {
      // The task takes ownership first, so the state is freed even if the handler throws.
      std::unique_ptr<Offloaded> own(call);
      (*shared)(own->ctx->req, own->responder.Reply());
      own->responder.Send();
    });
  };
}

// The routes registered with HandleAsync get a Responder and may answer later; the two diagnostic
// ones answer before they return.
void RegisterInvokeRoutes(httpserver::Router& router) {
  router.HandleAsync("POST", kInvokeRoute, InvokeRoute);
  router.Handle("GET", "/aliases", AliasHandler);
  router.Handle("GET", "/workers", WorkersHandler);
  router.HandleAsync("GET", kInvocationRoute, QueryInvokeRoute);
  router.HandleAsync("DELETE", kInvocationRoute, CancelRoute);
  for (std::string_view method : {"POST", "GET", "DELETE"})
    router.HandleAsync(method, "/resourcegroup/{groupID}", ResourceGroupRoute);
  router.HandleAsync("GET", "/serverless/v1/instance/queryinstance/{instanceID}",
                     QueryInstanceRoute);
}

}  // namespace taskweave::frontend_invoke::frontend
