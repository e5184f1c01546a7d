// The invocation road: routing of stream requests, the per-tenant rate limit, admission, the
// callee's dispatcher, the tries (a call on the callee's runtime or a forward to its bus) and
// the waiting caller.
#include <chrono>
#include <optional>
#include <utility>

#include "core_service.pb.h"
#include "inner_service.pb.h"
#include "pkg/common/concurrency/one_shot.h"
#include "pkg/common/constants/constants.h"
#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/ratelimit/ratelimit.h"
#include "pkg/common/utils/utils.h"
#include "pkg/functionbus/bus/grpc/client/internal_client.h"
#include "pkg/functionbus/common/error_code.h"
#include "pkg/functionbus/proxy/instancemanager/dispatcher/dispatcher.h"
#include "pkg/functionbus/proxy/instancemanager/instancemanager.h"
#include "pkg/functionbus/proxy/instancemanager/routemanager/routemanager.h"
#include "pkg/functionbus/servicediscovery/registry.h"
#include "pkg/functionbus/utils/futurestore/futurestore.h"
#include "pkg/scheduler/localscheduler/grpc/scheduler_service.h"
#include "pkg/scheduler/localscheduler/instancemetrics/instancemetrics.h"
#include "runtime_rpc.pb.h"
#include "runtime_service.pb.h"

namespace taskweave::functionbus::proxy::instancemanager {

namespace client = bus::grpc::client;
namespace constants = taskweave::common::constants;
namespace gofmt = taskweave::common::gofmt;
namespace logger = taskweave::common::logger;
namespace ratelimit = taskweave::common::ratelimit;
namespace zdfuture = utils::futurestore::zdfuture;
namespace instancemetrics = taskweave::scheduler::localscheduler::instancemetrics;
using routemanager::RouteInfo;
using SM = runtime_rpc::StreamingMessage;

// The work of one invocation, shared by its tries and its answer.
struct InstanceManager::Invocation {
  // The request stays whole between tries, because a failed try may be followed by another that
  // needs the arguments again. A local call copies them out, and a forward swaps the request away
  // and then back.
  core_service::InvokeRequest req;
  // Whichever try or failure path sets this future answers the waiters. Its id is also the key in
  // the future store, where a missing entry tells a late try that the answer has been given.
  FuturePtr future;
  std::string srcInstanceID;
  // Empty when the invocation was forwarded by another bus, since HandleForwardInvoke passes no
  // id.
  std::string returnObjID;
};

namespace {

// The function key under which every bus registers itself.
constexpr std::string_view kBusFunctionKey = "0/function-task/$latest";

// Works on any response message with a code and a message field. The cast lets callers pass codes
// that came as plain integers, such as those of a callee's runtime.
template <class Rsp>
void SetCode(Rsp* rsp, std::int32_t code, std::string message) {
  rsp->set_code(static_cast<::common::ErrorCode>(code));
  rsp->set_message(std::move(message));
}

// Invocation metrics of the callees of this node: reported only under schedule policy 1. An
// invocation looks its callee's record up once; without a record nothing is reported.
bool reportsInvocationMetrics(const common::BusContext& ctx) {
  // The schedule section may be absent, so it is tested before it is read, and without it nothing
  // is reported.
  const auto& schedule = ctx.MainConfig().Schedule;
  return schedule && schedule->Policy == 1;
}

// Returns the record, or null when the callee has none. The completion keeps this pointer, so the
// sent event and the event that finishes it reach the same record.
std::shared_ptr<instancemetrics::InstanceInvocationMetrics> updateMetricsBeforeInvoke(
    common::BusContext& ctx, const std::string& instanceID,
    std::chrono::system_clock::time_point start) {
  auto record = instancemetrics::GetInstanceInvocationMetricsMap(ctx).GetInstanceInvocationMetrics(
      instanceID);
  if (record) record->HandleEvent({start, {}, instancemetrics::kRequestSent}, instanceID);
  return record;
}

void updateMetricsAfterInvokeFailed(instancemetrics::InstanceInvocationMetrics& record,
                                    const std::string& instanceID) {
  record.HandleEvent({std::chrono::system_clock::now(), {}, instancemetrics::kRequestFailed},
                     instanceID);
}

// Unlike a failure, a success passes the start time along with the finish time, which lets the
// record take the duration into its process time.
void updateMetricsAfterInvokeSuccess(instancemetrics::InstanceInvocationMetrics& record,
                                     const std::string& instanceID,
                                     std::chrono::system_clock::time_point start) {
  record.HandleEvent({std::chrono::system_clock::now(), start, instancemetrics::kRequestSucceeded},
                     instanceID);
}

// Copies the message id and leaves the request untouched, so the rate limit can build a refusal
// from a const message.
std::shared_ptr<SM> Reply(const SM& req) {
  auto out = std::make_shared<SM>();
  out->set_messageid(req.messageid());
  return out;
}

// The answer of a request on the asynchronous road, carried by value to its stream. It takes
// the request's message id over: the request is not read for it again.
SM ReplyValue(SM& req) {
  SM out;
  out.set_messageid(std::move(*req.mutable_messageid()));
  return out;
}

}  // namespace

// A returned response is a refusal: done has not been moved from, and the caller must deliver the
// refusal itself. With nullopt, done has been taken over and the outcome goes through it, possibly
// before this method returns. Callers must do one or the other, or the answer would be given twice
// or not at all.
template <class InvokeDone>
std::optional<core_service::InvokeResponse> InstanceManager::invokeInstance(
    const std::string& srcInstanceID, std::string returnObjID, core_service::InvokeRequest&& req,
    InvokeDone& done) {
  auto& log = logger::GetLogger();
  // Checked before a future exists, so a refusal leaves nothing to remove from the store.
  if (!route_.CheckRouteExist(req.instanceid())) {
    core_service::InvokeResponse rsp;
    SetCode(
        &rsp, common::ERR_INSTANCE_NOT_FOUND,
        gofmt::Sprintf("the instance %s was not created or had been killed. traceID(%s) req(%s)",
                       req.instanceid(), req.traceid(), req.requestid()));
    return rsp;
  }
  if (log.Enabled(logger::Level::kDebug)) {
    std::vector<std::string> ids(req.returnobjectids().begin(), req.returnobjectids().end());
    log.Debugf("Invoke InstanceID:%s ReturnObjID:%v TraceID(%s) RequestID:%s", req.instanceid(),
               ids, req.traceid(), req.requestid());
  }
  // Two copies are needed: one travels with the call to the callee, the other waits in the
  // completion for the caller's answer.
  std::string objID = returnObjID;
  joinInvocation(srcInstanceID, std::move(returnObjID), std::move(req),
                 [objID = std::move(objID), done = std::move(done)](std::int32_t code,
                                                                    std::string message) mutable {
                   core_service::InvokeResponse rsp;
                   // A failure carries its code and message but no return object id; a success
                   // carries just the id.
                   if (code != 0) {
                     SetCode(&rsp, code, std::move(message));
                   } else {
                     rsp.set_returnobjectid(std::move(objID));
                   }
                   done(std::move(rsp));
                 });
  return std::nullopt;
}

// Invocations with the same request id share one future. The first caller creates it and starts
// the work; a later one only adds its completion, and its own request is dropped. Two callers
// sending "req-1" while it is pending thus cause one dispatch and get two answers.
template <class Outcome>
void InstanceManager::joinInvocation(const std::string& srcInstanceID, std::string returnObjID,
                                     core_service::InvokeRequest&& req, Outcome done) {
  auto [future, created] = newFuture(req.requestid());
  // Runs once, from whichever completion sets the future (at once when it is set already); each
  // caller's removal balances the reference it took.
  std::weak_ptr<InstanceManager> weak = weak_from_this();
  // The function runs inside the future's own SetResponse or OnResponse, so the future outlives
  // it: its id is read from there rather than copied.
  future->OnResponse(
      [weak, f = future.get(), done = std::move(done)](const common::ResponsePtr& rsp) mutable {
        const std::string& id = f->ID();
        // The reference is dropped before the caller hears the outcome. If the manager has gone,
        // its store has gone with it and only the answer is left to give.
        if (auto self = weak.lock()) self->futures_.Delete(id);
        // A null response counts as success with an empty message.
        const std::int32_t code = rsp ? rsp->Code : 0;
        std::string message = rsp ? rsp->Message : std::string();
        logger::GetLogger().Infof("get call response id(%s) code:%d, msg:%s", id, code, message);
        done(code, std::move(message));
      });
  // The request is given away only here, after newFuture has read its id.
  if (created) invoke(srcInstanceID, std::move(returnObjID), std::move(req), future);
}

std::shared_ptr<SM> InstanceManager::StreamAdaptor(const std::string& srcInstanceID,
                                                   const std::string& tenant, SM msg) {
  // A null result means the request may go on; otherwise the refusal is already a complete reply.
  if (auto refused = rateLimit(tenant, msg)) return refused;
  switch (msg.body_case()) {
    case SM::kInvokeReq:
      return invokeAdaptor(srcInstanceID, msg);
    case SM::kCallResultReq:
      return callResultAdaptor(srcInstanceID, msg);
    case SM::kKillReq:
      return killAdaptor(srcInstanceID, msg);
    case SM::kSaveReq:
      return saveStateAdaptor(srcInstanceID, msg);
    case SM::kLoadReq:
      return loadStateAdaptor(srcInstanceID, msg);
    case SM::kCreateReq:
      return createAdaptor(srcInstanceID, msg);
    case SM::kExitReq:
      return exitAdaptor(srcInstanceID, msg);
    default:
      logger::GetLogger().Warnf("err req type received from runtime");
      // This reply has no body and no message id.
      return std::make_shared<SM>();
  }
}

// Returns false when the message was not taken here, and then nothing has been replied. Both false
// returns come before the limiter is asked, so a message then handed to StreamAdaptor is counted
// once, not twice.
bool InstanceManager::AsyncStreamAdaptor(const std::string& srcInstanceID,
                                         const std::string& tenant, SM& msg,
                                         client::StreamReply reply) {
  if (msg.body_case() == SM::kCallResultReq) {
    if (!callResultAdaptorAsync(srcInstanceID, msg, reply)) return false;
    (void)rateLimit(tenant, msg);  // counted as every request is; a result is never refused
    return true;
  }
  if (msg.body_case() != SM::kInvokeReq) return false;
  if (auto refused = rateLimit(tenant, msg)) {
    reply(std::move(*refused));
    return true;
  }
  // ReplyValue empties the message id of the request, so this must follow the rate limit, whose
  // refusal still reads that id.
  auto answer = [out = ReplyValue(msg),
                 reply = std::move(reply)](core_service::InvokeResponse&& rsp) mutable {
    out.mutable_invokersp()->Swap(&rsp);
    reply(std::move(out));
  };
  // The callback is passed by reference and moved from only when the invocation is accepted, which
  // is why the refusal below can still use it.
  if (auto refused = invokeInstance(srcInstanceID, taskweave::common::utils::UniqueID(),
                                    std::move(*msg.mutable_invokereq()), answer)) {
    answer(std::move(*refused));
  }
  return true;
}

// Returns null to let the request pass, or a refusal of the kind that matches the request. The
// token is asked for before the kind is looked at, so a call result counts against its tenant even
// though it passes without one.
std::shared_ptr<SM> InstanceManager::rateLimit(const std::string& tenant, const SM& msg) {
  if (tenant == "0") return nullptr;  // the system's own tenant is never limited
  if (limiter_.Take(tenant)) return nullptr;
  if (msg.body_case() == SM::kCallResultReq) return nullptr;  // results are never refused
  double frequency = 0;
  std::int64_t bucket = 0;
  // These numbers serve the message text only; the decision was made by the limiter above.
  if (const auto& cfg = ctx_.MainConfig().InvokeLimit) {
    frequency = cfg->Frequency;
    bucket = cfg->TokenBucketSize;
  } else {
    const auto s = ratelimit::CurrentLimitSettings();
    frequency = s.frequency;
    bucket = s.bucketSize;
  }
  const std::string text = gofmt::Sprintf(
      "tenant invoke frequency exceeded limit(%f per second bucket size %d)", frequency, bucket);
  auto out = Reply(msg);
  constexpr std::int32_t code = common::ERR_INVOKE_RATE_LIMITED;
  switch (msg.body_case()) {
    case SM::kInvokeReq:
      SetCode(out->mutable_invokersp(), code, text);
      break;
    case SM::kCreateReq:
      SetCode(out->mutable_creatersp(), code, text);
      break;
    case SM::kKillReq:
      SetCode(out->mutable_killrsp(), code, text);
      break;
    case SM::kSaveReq:
      SetCode(out->mutable_saversp(), code, text);
      break;
    case SM::kLoadReq:
      SetCode(out->mutable_loadrsp(), code, text);
      break;
    case SM::kExitReq:
      // Touching the field selects the exit body, so the caller gets an empty exit reply; no code
      // is set on it.
      out->mutable_exitrsp();
      break;
    default:
      logger::GetLogger().Warnf("err req type received from runtime, ignore");
      return std::make_shared<SM>();
  }
  return out;
}

std::shared_ptr<SM> InstanceManager::invokeAdaptor(const std::string& srcInstanceID, SM& msg) {
  auto out = Reply(msg);
  // The arguments move out of the received message (no arena: the fields are swapped).
  auto req = std::make_shared<core_service::InvokeRequest>(std::move(*msg.mutable_invokereq()));
  auto rsp = InvokerInstance(bus::grpc::ExtensionMeta{srcInstanceID, {}}, std::move(req), true);
  // An error here means that no response was produced, so it is turned into one. An ordinary
  // refusal, such as an unknown instance, arrives as a response with its own code and is passed on
  // as it is.
  if (!rsp) {
    SetCode(out->mutable_invokersp(), common::ERR_INNER_COMMUNICATION, rsp.error().Text());
  } else {
    *out->mutable_invokersp() = std::move(*rsp);
  }
  return out;
}

// Returns the future for the request id and whether this call created it. Either way the caller
// holds one reference, which the completion in joinInvocation gives back.
std::pair<FuturePtr, bool> InstanceManager::newFuture(const std::string& requestID) {
  auto fresh = zdfuture::NewFuture(requestID);
  for (;;) {
    if (futures_.SetIfNotExist(fresh)) return {fresh, true};
    // A future exists: take a reference on it so that each waiter's removal balances.
    if (auto existing = futures_.Get(fresh->ID())) {
      // Between the lookup and this line the last waiter may have removed the entry. A count that
      // is not positive is taken to mean that, and the loop tries to insert the fresh future again
      // instead of joining one that has left the store.
      if (futures_.AddRefCount(fresh->ID()) > 0) return {existing, false};
    }
  }
}

// A blocking caller of the road waits for the answer its completion hands over.
Result<core_service::InvokeResponse> InstanceManager::InvokerInstance(
    const bus::grpc::ExtensionMeta& meta, std::shared_ptr<core_service::InvokeRequest> req,
    bool wait) {
  core_service::InvokeResponse rsp;
  if (!req) {
    SetCode(&rsp, common::ERR_PARAM_INVALID, "invalid nil req!");
    return rsp;
  }
  // An id chosen by the caller is kept; otherwise a new one is made.
  std::string returnObjID =
      meta.ReturnObjID.empty() ? taskweave::common::utils::UniqueID() : meta.ReturnObjID;
  if (!wait) {
    // Accepted at once; the outcome only removes the future.
    auto ignore = [](core_service::InvokeResponse&&) {};
    // The id is passed as a copy because the immediate answer below needs it too.
    if (auto refused = invokeInstance(meta.SrcInstanceID, returnObjID, std::move(*req), ignore)) {
      return std::move(*refused);
    }
    rsp.set_returnobjectid(std::move(returnObjID));
    return rsp;
  }
  taskweave::common::concurrency::OneShot<std::shared_ptr<core_service::InvokeResponse>> answer;
  // The callback holds its own handle on the one-shot value, and a set through it wakes the wait
  // below.
  auto set = [answer](core_service::InvokeResponse&& out) {
    answer.Set(std::make_shared<core_service::InvokeResponse>(std::move(out)));
  };
  if (auto refused =
          invokeInstance(meta.SrcInstanceID, std::move(returnObjID), std::move(*req), set)) {
    return std::move(*refused);
  }
  // No time limit is given here, so the thread is held until the future is answered. A path that
  // ended without setting the future would leave this caller blocked.
  return std::move(*answer.Wait());
}

// Packs the invocation for the callee's dispatcher, which gets two functions: one runs a single
// try, the other answers the future with a code of the dispatcher's own. A try reports Ok when
// nothing more is to be done, even if the answer was an error, and a failure when another try may
// help.
void InstanceManager::invoke(const std::string& srcInstanceID, std::string returnObjID,
                             core_service::InvokeRequest&& req, const FuturePtr& future) {
  auto inv = std::make_shared<Invocation>();
  inv->req = std::move(req);
  inv->future = future;
  inv->srcInstanceID = srcInstanceID;
  inv->returnObjID = std::move(returnObjID);
  const std::string& callee = inv->req.instanceid();  // the invocation keeps it
  std::weak_ptr<InstanceManager> weak = weak_from_this();
  dispatcher::RequestMeta meta;
  meta.RequestID = inv->req.requestid();
  // The manager is held weakly, so a waiting try does not keep it alive. If it has gone, the try
  // reports Ok, as there is nothing left to repeat.
  meta.AsyncFn = [weak, inv](std::function<void(Status)> done) {
    auto self = weak.lock();
    if (!self) return done(Ok());
    self->execute(inv, std::move(done));
  };
  meta.Resp = [future](std::int32_t code, const std::string& message) {
    future->SetResponse(common::Response{code, message, {}, {}, {}, {}});
  };
  auto d = dispatchers_.CreateDispatcher(callee);
  Status st = d->Dispatch(std::move(meta));
  // An invocation that was not accepted gets no try, so the future has to be answered here or its
  // waiters would stay.
  if (!st) {
    future->SetResponse(
        common::Response{common::ERR_INNER_COMMUNICATION, st.error().Text(), {}, {}, {}, {}});
  }
}

// One try. It must call done on every path, at once or from a later completion. The quick path
// avoids anything that may block; the rest goes to executeWaiting.
void InstanceManager::execute(const std::shared_ptr<Invocation>& inv,
                              std::function<void(Status)> done) {
  if (!futures_.Get(inv->future->ID())) return done(Ok());  // answered already
  const std::string& callee = inv->req.instanceid();
  // The usual case: a running instance of this node, whose status is known now.
  if (auto status = route_.PeekStatus(callee);
      status &&
      (*status == constants::kInstanceStatusRunning || *status == constants::kInstanceStatusIdle)) {
    auto route = route_.GetRoute(callee);
    // The route may have vanished or moved since the status was read. Then this falls through to
    // the waiting path, which looks both up again and answers or forwards.
    if (route && (*route)->DeployedNode == nodeID())
      return localCall(inv, **route, std::move(done));
  }
  // Everything else may wait (a status being published, a wake-up, another bus): on the
  // executor.
  auto self = shared_from_this();
  // done is copied into the task, and Spawn gets a copy of the task, so the task can still run on
  // this thread if the executor does not take it.
  auto run = [self, inv, done]() mutable { self->executeWaiting(inv, std::move(done)); };
  if (!Spawn(run)) run();
}

// Resolves the callee step by step. Problems with the callee itself are final: the future gets the
// error and done gets Ok, so no further try follows. Only a failed call or forward is reported as
// a failure.
void InstanceManager::executeWaiting(const std::shared_ptr<Invocation>& inv,
                                     std::function<void(Status)> done) {
  auto answer = [&](std::int32_t code, std::string message) {
    inv->future->SetResponse(common::Response{code, std::move(message), {}, {}, {}, {}});
  };
  if (!futures_.Get(inv->future->ID())) return done(Ok());  // answered meanwhile
  const std::string& callee = inv->req.instanceid();
  auto status = route_.GetStatus(callee);
  if (!status) {
    answer(common::ERR_INSTANCE_NOT_FOUND,
           status.error().Text() + ", instance may be created failed or abnormal exited");
    return done(Ok());
  }
  constants::InstanceStatus s = *status;
  // A sleeping callee is woken first. After a successful wake-up it is taken as running without
  // reading the status again.
  if (s == constants::kInstanceStatusSleeping) {
    auto* service = scheduler();
    common::CodeMessage woke = service
                                   ? service->WakeUpInstance(callee, inv->req.requestid())
                                   : common::CodeMessage{common::ERR_INNER_SYSTEM_ERROR,
                                                         "local scheduler service is not ready"};
    if (woke.Code != 0) {
      answer(woke.Code, std::move(woke.Message));
      return done(Ok());
    }
    s = constants::kInstanceStatusRunning;
  }
  if (s != constants::kInstanceStatusRunning && s != constants::kInstanceStatusIdle) {
    answer(common::ERR_INSTANCE_NOT_FOUND, gofmt::Sprintf("instanceID(%s) not found", callee));
    return done(Ok());
  }
  auto route = route_.GetRoute(callee);
  if (!route) {
    answer(common::ERR_INSTANCE_NOT_FOUND,
           gofmt::Sprintf("the instance %s may be created failed or abnormal exited.", callee));
    return done(Ok());
  }
  // The local call finishes done from its completion, while the forward blocks this thread and
  // yields its status directly.
  if ((*route)->DeployedNode == nodeID()) return localCall(inv, **route, std::move(done));
  done(forwardInvoke(inv, **route));
}

// Sends the call and returns; the completion answers the future or reports the failed try. The
// route belongs to the caller and is valid only during this method, so the completion must not
// capture it.
void InstanceManager::localCall(const std::shared_ptr<Invocation>& inv, const RouteInfo& route,
                                std::function<void(Status)> done) {
  auto& log = logger::GetLogger();
  auto& req = inv->req;
  log.Debugf("local invoke traceID(%s) req(%s) node id:%s, node ip:%s", req.traceid(),
             inv->future->ID(), route.DeployedNode, route.DeployedIP);
  // Built in an arena message of its own: one allocation for the call and its fields, sent as it
  // is.
  client::ArenaMessage message = client::ArenaMessage::Make();
  runtime_service::CallRequest& call = *message.Get().mutable_callreq();
  call.set_function(req.function());
  call.set_traceid(req.traceid());
  call.set_returnobjectid(inv->returnObjID);
  call.set_iscreate(false);
  call.set_senderid(inv->srcInstanceID);
  call.set_requestid(req.requestid());
  *call.mutable_returnobjectids() = req.returnobjectids();
  // The one copy of the arguments on the road: the invocation keeps its own for a further try,
  // and the call goes on in the message sent.
  *call.mutable_args() = req.args();
  std::shared_ptr<instancemetrics::InstanceInvocationMetrics> record;
  // Taken before the call is sent, so the reported duration covers sending as well as the callee's
  // answer.
  const auto start = std::chrono::system_clock::now();
  if (reportsInvocationMetrics(ctx_))
    record = updateMetricsBeforeInvoke(ctx_, req.instanceid(), start);
  runtimeRPC_.CallAsync(
      route.RuntimeID, std::move(message), {client::WithDstInstanceIDOf(req.instanceid())},
      [inv, record, start, done = std::move(done)](Result<runtime_service::CallResponse> rsp) {
        const auto& r = inv->req;
        // The call brought no answer. The future is left unset so that a later try can still fill
        // it, and a callee that keeps failing reports one sent and one failed event per try.
        if (!rsp) {
          if (record) updateMetricsAfterInvokeFailed(*record, r.instanceid());
          logger::GetLogger().Warnf("traceID(%s) req(%s) Call err: %s", r.traceid(),
                                    inv->future->ID(), rsp.error());
          done(Fail(rsp.error()));
          return;
        }
        // Any answer counts as a success for the metrics, even one with an error code. A runtime
        // that refuses with 2002 gives one success event, and the caller gets 2002 without a
        // second try.
        if (record) updateMetricsAfterInvokeSuccess(*record, r.instanceid(), start);
        inv->future->SetResponse(common::Response{static_cast<std::int32_t>(rsp->code()),
                                                  std::move(*rsp->mutable_message()),
                                                  {},
                                                  {},
                                                  {},
                                                  {}});
        done(Ok());
      });
}

// Blocks until the other bus answers. A failed status means this try did not get through; an
// answer from that bus, with whatever code, is final and goes into the future.
Status InstanceManager::forwardInvoke(const std::shared_ptr<Invocation>& inv,
                                      const RouteInfo& route) {
  auto& log = logger::GetLogger();
  auto& req = inv->req;
  log.Infof("non local invoke instance:%s trace(%s) req(%s) node id:%s ip:%s", req.instanceid(),
            req.traceid(), inv->future->ID(), route.DeployedNode, route.DeployedIP);
  // A node whose bus is no longer registered takes no calls: buses take results only from
  // registered buses, so the outcome could not come back.
  if (registry_ &&
      registry_->GetDeployedAddress(kBusFunctionKey, route.DeployedNode).first.empty()) {
    const std::string err =
        gofmt::Sprintf("the bus of node %s is not registered", route.DeployedNode);
    log.Warnf("forwardInvoke failed! traceID:%s requestID:%s, instanceID:%s, err:%s", req.traceid(),
              req.requestid(), req.instanceid(), err);
    return Fail(err);
  }
  inner_service::ForwardInvokeRequest fwd;
  fwd.set_srcinstanceid(inv->srcInstanceID);
  fwd.set_srcnode(nodeID());
  fwd.set_srcip(ctx_.Env().HostIP);
  // Recorded before it is sent, so that its outcome cannot come before the record.
  forwarded_.Add(req.requestid(), {route.DeployedNode, req.instanceid(), inv->srcInstanceID});
  // While swapped, the invocation's own request is empty, so nothing may read its id or arguments
  // until the swap back. The swap spares a copy of the arguments.
  fwd.mutable_req()->Swap(&req);  // moved in, and back after the call
  auto rsp = internalRPC_.ForwardInvoke(
      route.DeployedNode, fwd,
      {client::WithSrcInstanceID(sourceID_), client::WithLazyConnect(route.DeployedIP, "")});
  // Must come before the error handling: the lines below read the request id, and a further try
  // needs the arguments.
  req.Swap(fwd.mutable_req());
  // Neither a failed forward nor a refused one has an outcome to wait for, so the record made
  // before sending is taken back.
  if (!rsp || rsp->code() != 0) forwarded_.Remove(req.requestid());
  if (!rsp) {
    log.Warnf("forwardInvoke failed! traceID:%s requestID:%s, instanceID:%s, err:%s", req.traceid(),
              req.requestid(), req.instanceid(), rsp.error());
    return Fail(rsp.error());
  }
  inv->future->SetResponse(
      common::Response{static_cast<std::int32_t>(rsp->code()), rsp->message(), {}, {}, {}, {}});
  return Ok();
}

// The receiving end of forwardInvoke. The invocation joins the same road as a local one, and only
// its code and message go back; the forwarding bus gives its caller the return object id.
Result<inner_service::ForwardInvokeResponse> InstanceManager::HandleForwardInvoke(
    const bus::grpc::ExtensionMeta&, inner_service::ForwardInvokeRequest&& req) {
  auto& log = logger::GetLogger();
  const auto& inner = req.req();
  log.Infof("get ForwardInvoke req id(%s) trace(%s)", inner.requestid(), inner.traceid());
  // The result must later find its way back to the source instance, so an unknown source gets a
  // route built from the node and address in the request.
  if (!route_.CheckRouteExist(req.srcinstanceid())) {
    log.Warnf(
        "receive req id(%s) trace(%s) from instance(%s), deployedNode(%s) this instance may not "
        "created, update its route info locally to make ture callresult can be forward! ",
        inner.requestid(), inner.traceid(), req.srcinstanceid(), req.srcnode());
    RouteInfo r;
    r.DeployedIP = req.srcip();
    r.DeployedNode = req.srcnode();
    r.Status = constants::kInstanceStatusNew;
    route_.UpdateRouteInMemory(req.srcinstanceid(), r, false);
  }
  // A blocking caller (the forwarding bus waits on its call): waits for the road's outcome.
  taskweave::common::concurrency::OneShot<std::pair<std::int32_t, std::string>> outcome;
  // Goes past the route check in invokeInstance; a callee without a route is met during the try
  // instead. The return object id is left empty.
  joinInvocation(req.srcinstanceid(), "", std::move(*req.mutable_req()),
                 [outcome](std::int32_t code, std::string message) {
                   outcome.Set({code, std::move(message)});
                 });
  auto [code, message] = outcome.Wait();
  inner_service::ForwardInvokeResponse rsp;
  SetCode(&rsp, code, std::move(message));
  return rsp;
}

}  // namespace taskweave::functionbus::proxy::instancemanager
