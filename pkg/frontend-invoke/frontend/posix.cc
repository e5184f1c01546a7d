/*
 * Answers HTTP requests to create, invoke and kill by turning the body into a scheduler call or a
 * bus message, and ties a job's life to an open HTTP request. The three operations have a blocking
 * and a completion form, which share one decoding step and one answering step. Refused runs ahead
 * of both and can end a request before its body is decoded. For keep-alive, Live holds one request
 * per job and queues later ones; when the holder's client leaves, a waiter takes over or a grace
 * timer leads to a kill. Job state changes under Live's mutex, while replies and kills follow its
 * release.
 */
#include "pkg/frontend-invoke/frontend/posix.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <unordered_map>
#include <vector>

#include "core_service.pb.h"
#include "pkg/common/concurrency/elastic_executor.h"
#include "pkg/common/concurrency/timer_service.h"
#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/grpcutil/kill_json.h"
#include "pkg/common/httpserver/router.h"
#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/ratelimit/ratelimit.h"
#include "pkg/common/utils/utils.h"
#include "pkg/frontend-invoke/constant/config.h"
#include "pkg/frontend-invoke/frontend/invoke.h"
#include "pkg/frontend-invoke/frontend/road.h"
#include "pkg/frontend-invoke/grpc/stream.h"
#include "pkg/frontend-invoke/metadata/metadata.h"
#include "pkg/frontend-invoke/schedule/schedule.h"
#include "pkg/frontend-invoke/statuscode/statuscode.h"
#include "pkg/frontend-invoke/trafficlimit/trafficlimit.h"
#include "pkg/frontend-invoke/util/util.h"
#include "runtime_rpc.pb.h"

namespace taskweave::frontend_invoke::frontend {

namespace httpserver = common::httpserver;
using common::logger::GetLogger;
using runtime_rpc::StreamingMessage;

namespace {

// These codes travel in the reply message's code field, next to the HTTP status: 400 carries 1001,
// 403 carries 1005, and 500 carries 3002 or 3003 unless the bus supplied its own code.
constexpr int kCodeBadRequest = 1001;
constexpr int kCodeNoTokens = 1005;
constexpr int kCodeSendFailed = 3002;
constexpr int kCodeInvokeFailed = 3003;
// ParseFromArray reports just success or failure, so this fixed text stands in for a cause in both
// the log and the reply.
constexpr std::string_view kProtoDecodeError = "proto: cannot parse invalid wire-format data";
constexpr std::string_view kCallerFlag = "FrontendCallFlag";
constexpr std::string_view kCallerPort = "8889";
constexpr std::string_view kLoopbackOnly =
    "this route serves loopback peers only without mutual TLS";

template <class Message>
void SendMessage(httpserver::Response& rsp, int status, const Message& m) {
  rsp.body.clear();
  // The status is set after the body has serialized. On failure the body is cleared again, so the
  // client gets a bare 500 and no partial message.
  if (!m.SerializeToString(&rsp.body)) {
    GetLogger().Errorf("failed to marshal the response %s", m.ShortDebugString());
    rsp.body.clear();
    rsp.status = 500;
    return;
  }
  rsp.status = status;
}

template <class Message>
void SendCode(httpserver::Response& rsp, int status, int code, std::string_view text) {
  Message m;
  m.set_code(static_cast<::common::ErrorCode>(code));
  m.set_message(std::string(text));
  SendMessage(rsp, status, m);
}

// Replies in the same form, JSON or protobuf, in which the kill request arrived.
void SendKill(httpserver::Response& rsp, int status, const core_service::KillResponse& m,
              common::grpcutil::BodyForm form) {
  if (form == common::grpcutil::BodyForm::kJson) {
    rsp.status = status;
    rsp.body = common::grpcutil::EncodeKillResponseJson(m);
    return;
  }
  SendMessage(rsp, status, m);
}

struct LiveRequest {
  std::string JobID;
  // Grace period counted in Live::unit. Zero or less, as when the field is left out, means the
  // kill follows at once if nobody is waiting.
  common::jsoncodec::Int Timeout = 0;
};
TW_JSON_RECORD(LiveRequest, Field("jobID", &LiveRequest::JobID),
               Field("timeout", &LiveRequest::Timeout))

}  // namespace

// Expects host:port, with an IPv6 host in brackets: "[::1]:8080" loses its port, then its
// brackets, and "::1" is parsed. Text that parses as neither IPv4 nor IPv6 counts as not loopback,
// so a malformed peer is refused wherever loopback is required.
bool IsLoopbackPeer(std::string_view remote) {
  std::string_view host = remote;
  if (auto colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // inet_pton needs a terminated string, which a view cut out of the middle of the address is not.
  const std::string ip(host);
  unsigned char buf[16];
  if (inet_pton(AF_INET, ip.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, ip.c_str(), buf) != 1) return false;
  static const unsigned char kV4Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // A dual-stack socket can report an IPv4 peer as ::ffff:a.b.c.d. The IPv4 part starts at byte
  // 12, so the same first-byte test applies there.
  if (std::memcmp(buf, kV4Mapped, 12) == 0) return buf[12] == 127;
  // What remains is plain IPv6, whose single loopback address is fifteen zero bytes followed by a
  // one.
  for (int i = 0; i < 15; ++i) {
    if (buf[i] != 0) return false;
  }
  return buf[15] == 1;
}

// Names the message's body for error texts. The oneof case equals the field number, so it finds
// the field's descriptor; an unset body is case 0, which no field can have. A field named killRsp
// gives "*api.StreamingMessage_KillRsp".
std::string BodyTypeName(const StreamingMessage& message) {
  const auto* field = message.GetDescriptor()->FindFieldByNumber(message.body_case());
  if (field == nullptr) return "<nil>";
  std::string name = field->name();
  if (!name.empty()) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  return "*api.StreamingMessage_" + name;
}

struct PosixHandler::Impl {
  // Every pointer and callback used below is filled in by the PosixHandler constructor, so the
  // methods don't test them for null.
  PosixDeps deps;
  std::string callerID;

  // Refuses a peer that is not loopback while callers are not authenticated.
  bool PeerRefused(const httpserver::Request& req, httpserver::Response& rsp) const {
    if (!deps.loopbackOnly() || IsLoopbackPeer(req.remoteAddress)) return false;
    GetLogger().Warnf("refused POSIX request from %s: %s", req.remoteAddress, kLoopbackOnly);
    util::SetErrorResponse(rsp, 403, statuscode::kFrontendStatusForbidden, kLoopbackOnly);
    return true;
  }

  bool LimitRefused() const {
    // The limiter is not consulted while the limit is off. A true judgement means the request is
    // over the limit.
    return deps.invokeLimitOn() && trafficlimit::JudgeInvokeLimit("0", *deps.invokeLimiter);
  }

  // The create request and its forward context; false when it is refused (answered).
  bool CreateRequest(const httpserver::Request& req, httpserver::Response& rsp,
                     core_service::CreateRequest& create, schedule::ForwardContext& ctx) const {
    auto& log = GetLogger();
    if (!create.ParseFromArray(req.body.data(), static_cast<int>(req.body.size()))) {
      log.Errorf("failed to get create request err:%s", kProtoDecodeError);
      SendCode<core_service::CreateResponse>(rsp, 400, kCodeBadRequest, kProtoDecodeError);
      return false;
    }
    log.Infof("create request id:%s trace:%s", create.requestid(), create.traceid());
    // The deadline is a fixed point in time set before the metadata lookup, so time spent in
    // CompleteResources counts against it.
    ctx.deadline = std::chrono::system_clock::now() + kCreateDeadline;
    ctx.metadata.emplace_back("src_instance_id", callerID);
    if (auto st = CompleteResources(create); !st) {
      log.Errorf("failed to get and check resource, id:%s trace:%s err %s", create.requestid(),
                 create.traceid(), st.error().Text());
      SendCode<core_service::CreateResponse>(rsp, 400, kCodeBadRequest, st.error().Text());
      return false;
    }
    return true;
  }

  static void CreateAnswer(const std::string& traceID, const std::string& requestID,
                           const core_service::CreateResponse& out, httpserver::Response& rsp) {
    // A scheduler refusal is still sent with HTTP 200: the client has to read the code in the
    // message to see it.
    if (out.code() != 0) {
      GetLogger().Warnf("forward schedule, trace:%s requestID:%s, code %d message %s", traceID,
                        requestID, static_cast<int>(out.code()), out.message());
    }
    SendMessage(rsp, 200, out);
  }

  // Blocks the calling thread until the scheduler answers; rsp is complete on return.
  void Create(httpserver::Request& req, httpserver::Response& rsp) {
    core_service::CreateRequest create;
    schedule::ForwardContext ctx;
    if (!CreateRequest(req, rsp, create, ctx)) return;
    CreateAnswer(create.traceid(), create.requestid(), deps.tree->Forward(ctx, create), rsp);
  }

  // The same on the scheduler call's completion.
  void CreateAsync(httpserver::Request& req, httpserver::Responder responder) {
    core_service::CreateRequest create;
    schedule::ForwardContext ctx;
    // A refusal has already been written into the responder's reply, but nothing goes out until
    // Send, so this path has to send it itself.
    if (!CreateRequest(req, responder.Reply(), create, ctx)) return responder.Send();
    // The shared pointer keeps the lambda copyable and the responder alive until the completion
    // runs. The move has to come after CreateRequest, which still writes to the responder's reply.
    auto held = std::make_shared<httpserver::Responder>(std::move(responder));
    deps.tree->ForwardAsync(ctx, create,
                            [held, traceID = create.traceid(),
                             requestID = create.requestid()](core_service::CreateResponse out) {
                              CreateAnswer(traceID, requestID, out, held->Reply());
                              held->Send();
                            });
  }

  // Takes CPU and memory from the function's metadata when the request names no resources.
  Status CompleteResources(core_service::CreateRequest& create) const {
    // One named resource is enough to skip the lookup: a request that gives just CPU is left as it
    // is, with no Memory added.
    if (create.has_schedulingops() && !create.schedulingops().resources().empty()) return Ok();
    // The function must have exactly three parts, and the middle one goes first in the lookup:
    // "a/b/c" calls Load("b", "a", "c").
    auto parts = common::utils::SplitView(create.function(), "/");
    if (parts.size() != 3) return Fail("invalid length of function");
    auto md = deps.metadata->Load(parts[1], parts[0], parts[2]);
    if (!md) {
      return Fail(common::gofmt::Sprintf("request %s failed to load meta data with function :%s",
                                         create.requestid(), parts[1]));
    }
    // The mutable accessor also creates schedulingops when the request has none. Other scheduling
    // options that are already set stay untouched.
    auto& res = *create.mutable_schedulingops()->mutable_resources();
    res["CPU"] = static_cast<float>(md->Resource.CPU);
    res["Memory"] = static_cast<float>(md->Resource.Memory);
    return Ok();
  }

  // The bus message of an invoke request; false when the body does not decode (answered).
  static bool InvokeMessage(const httpserver::Request& req, httpserver::Response& rsp,
                            StreamingMessage& message, std::string& requestID) {
    core_service::InvokeRequest invoke;
    if (!invoke.ParseFromArray(req.body.data(), static_cast<int>(req.body.size()))) {
      GetLogger().Errorf("failed to get invoke request %s", kProtoDecodeError);
      SendCode<core_service::InvokeResponse>(rsp, 400, kCodeBadRequest, kProtoDecodeError);
      return false;
    }
    message.set_messageid(grpc::NewMessageID());
    // Copied out before invoke is moved into the message, since the move leaves invoke's fields
    // unspecified.
    requestID = invoke.requestid();
    *message.mutable_invokereq() = std::move(invoke);
    GetLogger().Debugf("forward invoke request to bus, requestID: %s", requestID);
    return true;
  }

  // Invoke's answer from the call's end: its status, the acceptance (or none) and the
  // notification (or none).
  static void InvokeAnswer(const std::string& requestID, const Status& st,
                           const StreamingMessage* accepted,
                           const runtime_service::NotifyRequest* notify,
                           httpserver::Response& rsp) {
    auto& log = GetLogger();
    // An empty message replaces a missing acceptance, so the checks below need no null tests: its
    // body case is unset and its invoke response has code 0.
    static const StreamingMessage kNone;
    const StreamingMessage& acceptance = accepted != nullptr ? *accepted : kNone;
    if (!st) {
      const std::string text =
          common::gofmt::Sprintf("failed to invoke request(%s): %s", requestID, st.error().Text());
      log.Errorf("%s", text);
      // When the bus itself turned the call down, its code and message reach the client. Other
      // failures, such as a call that ended without an acceptance, get 3003 and the composed text.
      if (acceptance.body_case() == StreamingMessage::kInvokeRsp &&
          acceptance.invokersp().code() != 0) {
        SendCode<core_service::InvokeResponse>(rsp, 500, acceptance.invokersp().code(),
                                               acceptance.invokersp().message());
      } else {
        SendCode<core_service::InvokeResponse>(rsp, 500, kCodeInvokeFailed, text);
      }
      return;
    }
    static const runtime_service::NotifyRequest kNoNotify;
    const runtime_service::NotifyRequest& n = notify != nullptr ? *notify : kNoNotify;
    log.Debugf("invoke done %s", requestID);
    // A failed call that was properly notified is logged but still answered with HTTP 200; the
    // failure shows in the reply's code.
    if (n.code() != 0) {
      log.Errorf("notify result id:%s code %d message %s", requestID, static_cast<int>(n.code()),
                 n.message());
    }
    // Starts from the acceptance so that its other fields survive, then overwrites the outcome. An
    // acceptance with code 0 and a notification with code 7 give HTTP 200 with code 7.
    core_service::InvokeResponse out = acceptance.invokersp();
    out.set_code(n.code());
    out.set_message(n.message());
    SendMessage(rsp, 200, out);
  }

  // Blocks the calling thread until the call has ended, then builds the answer from whatever
  // acceptance and notification were filled in.
  void Invoke(httpserver::Request& req, httpserver::Response& rsp) {
    StreamingMessage message;
    std::string requestID;
    if (!InvokeMessage(req, rsp, message, requestID)) return;
    StreamingMessage accepted;
    runtime_service::NotifyRequest notify;
    Status st =
        deps.stream->SendAndWaitNotify(std::move(message), requestID, grpc::InvokeResponseCheck,
                                       &accepted, &notify, grpc::kNoWaitLimit);
    InvokeAnswer(requestID, st, &accepted, &notify, rsp);
  }

  // The same on the stream's completion: no thread waits for the bus.
  void InvokeAsync(httpserver::Request& req, httpserver::Responder responder) {
    StreamingMessage message;
    std::string requestID;
    if (!InvokeMessage(req, responder.Reply(), message, requestID)) return responder.Send();
    auto held = std::make_shared<httpserver::Responder>(std::move(responder));
    deps.stream->SendAsync(std::move(message), requestID, grpc::InvokeResponseCheck,
                           grpc::kNoWaitLimit,
                           [held, requestID](Status st, StreamingMessage* accepted,
                                             runtime_service::NotifyRequest* notify) {
                             // Either pointer may be null here; InvokeAnswer puts an empty message
                             // in its place.
                             InvokeAnswer(requestID, st, accepted, notify, held->Reply());
                             held->Send();
                           });
  }

  // The bus message of a kill request; none when the body does not decode (answered).
  static std::optional<common::grpcutil::BodyForm> KillMessage(const httpserver::Request& req,
                                                               httpserver::Response& rsp,
                                                               StreamingMessage& message,
                                                               std::string& instance) {
    auto& log = GetLogger();
    core_service::KillRequest kill;
    auto form = common::grpcutil::DecodeKillBody(req.body, kill);
    if (!form) {
      log.Errorf("failed to get kill request %s", form.error().Text());
      // With an undecodable body the client's form is unknown, so this error goes out as protobuf.
      SendCode<core_service::KillResponse>(rsp, 400, kCodeBadRequest, form.error().Text());
      return std::nullopt;
    }
    log.Infof("kill request instance:%s sig:%d", kill.instanceid(), kill.signal());
    // Copied before the move below, because the answer step still needs the instance for its error
    // text.
    instance = kill.instanceid();
    message.set_messageid(grpc::NewMessageID());
    *message.mutable_killreq() = std::move(kill);
    return *form;
  }

  void Kill(httpserver::Request& req, httpserver::Response& rsp) {
    StreamingMessage message;
    std::string instance;
    auto form = KillMessage(req, rsp, message, instance);
    if (!form) return;
    // Blocks until the bus replies or the send fails; KillAnswer handles both results.
    KillAnswer(deps.stream->SendAndWait(std::move(message)), instance, *form, rsp);
  }

  // The same on the stream's completion.
  void KillAsync(httpserver::Request& req, httpserver::Responder responder) {
    StreamingMessage message;
    std::string instance;
    auto form = KillMessage(req, responder.Reply(), message, instance);
    if (!form) return responder.Send();
    auto held = std::make_shared<httpserver::Responder>(std::move(responder));
    grpc::SendAndWaitAsync(*deps.stream, std::move(message),
                           [held, instance, form = *form](Result<StreamingMessage> reply) {
                             KillAnswer(reply, instance, form, held->Reply());
                             held->Send();
                           });
  }

  // Kill's answer from the bus's answer (or why none came).
  static void KillAnswer(const Result<StreamingMessage>& reply, const std::string& instance,
                         common::grpcutil::BodyForm form, httpserver::Response& rsp) {
    auto& log = GetLogger();
    core_service::KillResponse out;
    // Nothing usable came back from the bus: HTTP 500 with code 3002 and the stream's own error
    // text.
    if (!reply) {
      log.Errorf("failed to send kill message , %s", reply.error().Text());
      out.set_code(static_cast<::common::ErrorCode>(kCodeSendFailed));
      out.set_message(reply.error().Text());
      SendKill(rsp, 500, out, form);
      return;
    }
    // A reply of another kind must not be read through killrsp(), which would yield an empty
    // response with code 0 and look like a success.
    if (reply->body_case() != StreamingMessage::kKillRsp) {
      const std::string text = common::gofmt::Sprintf(
          "kill get wrong response type %s, instance:%s", BodyTypeName(*reply), instance);
      log.Errorf("%s", text);
      out.set_code(static_cast<::common::ErrorCode>(kCodeInvokeFailed));
      out.set_message(text);
      SendKill(rsp, 500, out, form);
      return;
    }
    // The bus's kill response passes through unchanged with HTTP 200, even if its own code is not
    // 0.
    SendKill(rsp, 200, reply->killrsp(), form);
  }
};

PosixHandler::PosixHandler(PosixDeps deps) : impl_(std::make_shared<Impl>()) {
  // A dependency the caller left empty falls back to the process-wide one, so a caller can replace
  // any single one of them.
  if (!deps.stream) deps.stream = &grpc::GetFrontendServer();
  if (!deps.tree) deps.tree = &schedule::GetScheduler();
  if (!deps.metadata) deps.metadata = &metadata::GetCache();
  if (!deps.invokeLimiter) deps.invokeLimiter = &common::ratelimit::GetInvokeLimiter();
  const constant::Config* config = &constant::GetConfig();
  if (!deps.invokeLimitOn) {
    // Reads the config at each call instead of once here. A config without an InvokeLimit section
    // means no limit.
    deps.invokeLimitOn = [config] { return config->InvokeLimit && config->InvokeLimit->Enable; };
  }
  if (!deps.loopbackOnly) deps.loopbackOnly = [config] { return !config->TLSEnable(); };
  if (deps.podIP.empty()) deps.podIP = constant::ProcessEnvs().PodIP;
  if (!deps.timers) deps.timers = &common::concurrency::TimerService::Default();
  // Has the form FrontendCallFlag/podIP/8889 and goes out as src_instance_id on creates. It needs
  // the pod IP default above, and deps is moved away just below, so this order matters.
  impl_->callerID = common::gofmt::Sprintf("%s/%s/%s", kCallerFlag, deps.podIP, kCallerPort);
  impl_->deps = std::move(deps);
}

PosixHandler::~PosixHandler() = default;

// The HTTP/1.1 refusals before a route looks at its body: a peer that is not loopback while
// callers are unauthenticated, then the tenant "0" invoke limit (answered in the route's
// reply message).
template <class Reply>
bool Refused(bool limited, const PosixHandler::Impl& impl, const httpserver::Request& req,
             httpserver::Response& rsp) {
  // With limited_ false both checks are skipped. Otherwise the peer check comes first, so a
  // refused peer never reaches the limiter.
  if (!limited) return false;
  if (impl.PeerRefused(req, rsp)) return true;
  if (!impl.LimitRefused()) return false;
  SendCode<Reply>(rsp, 403, kCodeNoTokens, kNoTokensText);
  return true;
}

// The three methods taking a Response have the full reply in rsp on return. The Route variants
// after them take a Responder and may return before the answer exists.
void PosixHandler::PosixCreate(httpserver::Request& req, httpserver::Response& rsp) {
  if (!Refused<core_service::CreateResponse>(limited_, *impl_, req, rsp)) impl_->Create(req, rsp);
}

void PosixHandler::PosixInvoke(httpserver::Request& req, httpserver::Response& rsp) {
  if (!Refused<core_service::InvokeResponse>(limited_, *impl_, req, rsp)) impl_->Invoke(req, rsp);
}

void PosixHandler::PosixKill(httpserver::Request& req, httpserver::Response& rsp) {
  if (!Refused<core_service::KillResponse>(limited_, *impl_, req, rsp)) impl_->Kill(req, rsp);
}

void PosixHandler::PosixCreateRoute(httpserver::Request& req, httpserver::Responder responder) {
  // Refused has filled in the reply, and the responder is still owned here, so it is sent at once;
  // otherwise ownership moves on to the completion form.
  if (Refused<core_service::CreateResponse>(limited_, *impl_, req, responder.Reply()))
    return responder.Send();
  impl_->CreateAsync(req, std::move(responder));
}

void PosixHandler::PosixInvokeRoute(httpserver::Request& req, httpserver::Responder responder) {
  if (Refused<core_service::InvokeResponse>(limited_, *impl_, req, responder.Reply()))
    return responder.Send();
  impl_->InvokeAsync(req, std::move(responder));
}

void PosixHandler::PosixKillRoute(httpserver::Request& req, httpserver::Responder responder) {
  if (Refused<core_service::KillResponse>(limited_, *impl_, req, responder.Reply()))
    return responder.Send();
  impl_->KillAsync(req, std::move(responder));
}

namespace {

// A member route that answers from the completion of its bus or scheduler call.
httpserver::AsyncHandler OnCompletion(PosixHandler* h,
                                      void (PosixHandler::*fn)(httpserver::Request&,
                                                               httpserver::Responder)) {
  // Captures the handler as a raw pointer, so the handler must outlive the router's use of this
  // route.
  return [h, fn](httpserver::Request& req, httpserver::Responder responder) {
    (h->*fn)(req, std::move(responder));
  };
}

}  // namespace

void PosixHandler::Register(httpserver::Router& router) {
  router.HandleAsync("POST", kPosixCreatePath, OnCompletion(this, &PosixHandler::PosixCreateRoute));
  router.HandleAsync("POST", kPosixInvokePath, OnCompletion(this, &PosixHandler::PosixInvokeRoute));
  router.HandleAsync("POST", kPosixKillPath, OnCompletion(this, &PosixHandler::PosixKillRoute));
}

// ---- job keep-alive ----

// One keep-alive request: the job's holder or a request waiting to take the job over.
struct LiveConn {
  // The key of this request's entry in Live::jobs.
  std::string job;
  int64_t timeout = 0;
  // Kept unanswered for as long as the request holds or waits for the job; sending on it ends the
  // keep-alive.
  httpserver::Responder responder;
  bool gone = false;  // its stream ended (guarded by the registry's mutex)
  // Destroying a stop_callback waits for a callback running on another thread. That callback is
  // Gone, which locks the registry's mutex, so dropping the last reference to a LiveConn under
  // that mutex could deadlock.
  std::unique_ptr<std::stop_callback<std::function<void()>>> onGone;
};

// Must be owned by a shared_ptr: timers and executor jobs hold weak pointers to it and skip their
// grace or kill step once it is gone.
struct PosixHttp2Handler::Live : std::enable_shared_from_this<PosixHttp2Handler::Live> {
  // Between locked steps the holder is set, and a job in grace has no waiters: grace starts with
  // an empty queue, and a request arriving during it becomes the holder directly.
  struct Job {
    std::shared_ptr<LiveConn> holder;
    std::deque<std::shared_ptr<LiveConn>> waiters;
    bool inGrace = false;
    std::uint64_t generation = 0;  // grows with every hand-over: a stale grace timer is void
    common::concurrency::Timer grace;
  };

  grpc::Stream* stream = nullptr;
  common::concurrency::TimerService* timers = nullptr;
  // Length of one timeout step; with the default, a timeout of 30 is a grace period of 30 seconds.
  std::chrono::milliseconds unit{1000};
  // Guards jobs and the gone flag of each LiveConn.
  mutable std::mutex mu;
  std::unordered_map<std::string, Job> jobs;

  // What a locked step leaves to do after the mutex is released: answers, a kill, and the
  // requests dropped (their stream callbacks must not be destroyed under the mutex).
  struct After {
    std::vector<std::shared_ptr<LiveConn>> answer;
    std::optional<std::string> killJob;
    std::vector<std::shared_ptr<LiveConn>> drop;
  };

  // Call without the mutex: it sends replies and may send the kill on this very thread.
  void Finish(After& after) {
    if (after.killJob) {
      std::weak_ptr<Live> weak = weak_from_this();
      auto job = [weak, jobID = *after.killJob, answer = std::move(after.answer)]() mutable {
        // The kill comes before the replies, so the clients hear back after the attempt has ended.
        // If the registry is gone the kill is skipped, but the replies still go out.
        if (auto self = weak.lock()) self->SendKill(jobID);
        for (auto& c : answer) c->responder.Send(httpserver::Response{});
      };
      // The kill waits for the bus, so it is handed to the executor to keep timer and stream
      // callbacks short. Passing job without moving it keeps it intact for the inline run when
      // Submit declines.
      if (!common::concurrency::ElasticExecutor::Default().Submit(job)) job();
    } else {
      for (auto& c : after.answer) c->responder.Send(httpserver::Response{});
    }
    after.drop.clear();
  }

  void SendKill(const std::string& jobID) {
    StreamingMessage message;
    message.set_messageid(grpc::NewMessageID());
    message.mutable_killreq()->set_instanceid(jobID);
    message.mutable_killreq()->set_signal(kJobKillSignal);
    // The job id travels in the instance id field. A failed send is logged and not tried again.
    if (auto r = stream->SendAndWait(std::move(message)); !r) {
      GetLogger().Errorf("failed to send kill all instance, job id: %s, err: %s", jobID,
                         r.error().Text());
    }
  }

  // The holder's stream ended: the first waiter takes over at once, else the grace period (or,
  // with no time, the kill) begins.
  void StartGraceLocked(const std::string& jobID, Job& job, After& after) {
    auto& log = GetLogger();
    while (true) {
      // Each pass hands over to the longest waiting request. With waiters A (client gone) and B
      // (connected), the first pass answers the old holder and promotes A, the second answers A,
      // promotes B and returns.
      if (!job.waiters.empty()) {
        log.Infof("client connect successfully, job id: %s", jobID);
        after.answer.push_back(std::move(job.holder));
        job.holder = std::move(job.waiters.front());
        job.waiters.pop_front();
        ++job.generation;
        if (!job.holder->gone) return;
        log.Infof("connect close, job id: %s", jobID);
        continue;  // the new holder's client already left: its grace starts now
      }
      // The timeout is that of the last holder, which may be a promoted waiter and not the request
      // that opened the job.
      const int64_t timeout = job.holder->timeout;
      if (timeout <= 0) {
        // job refers into the map, so the holder is moved out before the erase and job must not be
        // used after it.
        after.answer.push_back(std::move(job.holder));
        after.killJob = jobID;
        jobs.erase(jobID);
        return;
      }
      job.inGrace = true;
      // The timer remembers the generation it was started for, which lets GraceEnded tell it from
      // a later one.
      const std::uint64_t gen = ++job.generation;
      std::weak_ptr<Live> weak = weak_from_this();
      job.grace = timers->After(unit * timeout, [weak, jobID, gen] {
        if (auto self = weak.lock()) self->GraceEnded(jobID, gen);
      });
      return;
    }
  }

  void GraceEnded(const std::string& jobID, std::uint64_t gen) {
    After after;
    {
      std::lock_guard g(mu);
      auto it = jobs.find(jobID);
      // A timer may already be firing when Register stops it. Say grace began at generation 1, a
      // new client made it 2 and its departure made it 3: inGrace is true again, and just the
      // mismatch of 1 and 3 keeps the old timer from ending the new grace early.
      if (it == jobs.end() || !it->second.inGrace || it->second.generation != gen) return;
      after.answer.push_back(std::move(it->second.holder));
      after.killJob = jobID;
      jobs.erase(it);
    }
    Finish(after);
  }

  // Runs on the thread that signals the end of the stream, or inside KeepLive if the stream had
  // already ended.
  void Gone(const std::shared_ptr<LiveConn>& conn) {
    After after;
    {
      std::lock_guard g(mu);
      conn->gone = true;
      auto it = jobs.find(conn->job);
      // A waiter that leaves is just marked gone and stays queued; StartGraceLocked passes over it
      // when its turn comes.
      if (it == jobs.end() || it->second.holder != conn || it->second.inGrace) return;
      GetLogger().Infof("connect close, job id: %s", conn->job);
      StartGraceLocked(conn->job, it->second, after);
    }
    Finish(after);
  }

  void Register(const std::shared_ptr<LiveConn>& conn) {
    After after;
    {
      std::lock_guard g(mu);
      // The first request for a job creates the entry and becomes its holder, with no reply sent
      // yet.
      auto [it, inserted] = jobs.try_emplace(conn->job);
      Job& job = it->second;
      if (inserted) {
        job.holder = conn;
      } else if (job.inGrace) {
        // Hand-over in the holder's grace period.
        (void)job.grace.Stop();
        GetLogger().Infof("client connect successfully, job id: %s", conn->job);
        // The former holder's client has already left, yet its request is still open here, so it
        // is answered now to finish it.
        after.answer.push_back(std::move(job.holder));
        job.holder = conn;
        job.inGrace = false;
        ++job.generation;
      } else {
        // The holder is still connected, so this request stays open and unanswered until its turn
        // comes.
        job.waiters.push_back(conn);
      }
    }
    Finish(after);
  }
};

// Copies from impl_->deps and not from the parameter, which was moved into the base class; the
// base constructor has also filled in the defaults by then.
PosixHttp2Handler::PosixHttp2Handler(PosixDeps deps)
    : PosixHandler(std::move(deps)), live_(std::make_shared<Live>()) {
  limited_ = false;
  live_->stream = impl_->deps.stream;
  live_->timers = impl_->deps.timers;
  live_->unit = impl_->deps.timeoutUnit;
}

PosixHttp2Handler::~PosixHttp2Handler() = default;

void PosixHttp2Handler::KeepLive(httpserver::Request& req, httpserver::Responder responder) {
  auto& log = GetLogger();
  auto live = common::jsoncodec::Unmarshal<LiveRequest>(req.body);
  // This route's errors are plain text with status 400, not a protobuf message as on the other
  // routes.
  if (!live) {
    log.Errorf("failed to get live request %v", live.error().Text());
    responder.Reply().status = 400;
    responder.Reply().body = live.error().Text();
    responder.Send();
    return;
  }
  log.Infof("client connected, job id: %s, timeout: %d", live->JobID,
            static_cast<int64_t>(live->Timeout));
  auto conn = std::make_shared<LiveConn>();
  conn->job = live->JobID;
  conn->timeout = live->Timeout;
  // From here on the connection owns the responder, so the request stays open after this method
  // returns.
  conn->responder = std::move(responder);
  live_->Register(conn);
  // Installed after the registration (outside the mutex): a stream that already ended runs
  // the callback here at once.
  std::weak_ptr<Live> weakLive = live_;
  std::weak_ptr<LiveConn> weakConn = conn;
  // Were this installed before the registration, an already ended stream would run Gone while the
  // job is unknown, and the holder registered afterwards would never be released. The weak
  // pointers also avoid a cycle, since conn owns this callback.
  conn->onGone = std::make_unique<std::stop_callback<std::function<void()>>>(
      req.ClientGone(), std::function<void()>([weakLive, weakConn] {
        auto l = weakLive.lock();
        auto c = weakConn.lock();
        if (l && c) l->Gone(c);
      }));
}

// Counts jobs with a connected holder and those in grace; waiting requests add nothing.
std::size_t PosixHttp2Handler::Jobs() const {
  std::lock_guard g(live_->mu);
  return live_->jobs.size();
}

void PosixHttp2Handler::Register(httpserver::Router& router) {
  router.HandleAsync("", kPosixCreatePath, OnCompletion(this, &PosixHandler::PosixCreateRoute));
  router.HandleAsync("", kPosixInvokePath, OnCompletion(this, &PosixHandler::PosixInvokeRoute));
  router.HandleAsync("", kPosixKillPath, OnCompletion(this, &PosixHandler::PosixKillRoute));
  router.HandleAsync("", kPosixLivePath,
                     [this](httpserver::Request& req, httpserver::Responder responder) {
                       KeepLive(req, std::move(responder));
                     });
}

}  // namespace taskweave::frontend_invoke::frontend
