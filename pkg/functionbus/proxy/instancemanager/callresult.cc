// Call results: from the reporting runtime to the instance waiting for the outcome (a creation
// waiter here, the caller's stream here, or the bus of the caller's node), and bus-to-bus
// notifications of waiting futures.
#include <chrono>
#include <utility>

#include "core_service.pb.h"
#include "inner_service.pb.h"
#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/logger/log.h"
#include "pkg/functionbus/bus/grpc/client/internal_client.h"
#include "pkg/functionbus/common/error_code.h"
#include "pkg/functionbus/metrics/metrics.h"
#include "pkg/functionbus/proxy/instancemanager/instancemanager.h"
#include "pkg/functionbus/proxy/instancemanager/routemanager/routemanager.h"
#include "pkg/functionbus/utils/futurestore/futurestore.h"
#include "runtime_rpc.pb.h"
#include "runtime_service.pb.h"

namespace taskweave::functionbus::proxy::instancemanager {

namespace client = bus::grpc::client;
namespace metrics = functionbus::metrics;
namespace gofmt = taskweave::common::gofmt;
namespace logger = taskweave::common::logger;
namespace zdfuture = utils::futurestore::zdfuture;
using SM = runtime_rpc::StreamingMessage;

namespace {

// The code arrives as a plain number because callers pass both this bus's own error constants and
// the code that a peer bus returned. It is cast to the message's enum unchanged.
core_service::CallResultAck Ack(std::int32_t code, std::string message) {
  core_service::CallResultAck ack;
  ack.set_code(static_cast<::common::ErrorCode>(code));
  ack.set_message(std::move(message));
  return ack;
}

// Copies the three fields and leaves the result intact. CallResult and HandleForwardCallResult
// need that, since they still log the request's IDs after the notification has been sent.
runtime_service::NotifyRequest NotifyOf(const core_service::CallResult& r) {
  runtime_service::NotifyRequest n;
  n.set_requestid(r.requestid());
  n.set_code(r.code());
  n.set_message(r.message());
  return n;
}

// The same in an arena message of its own, taking the result's texts over (no copies): the
// result is not read again.
client::ArenaMessage NotifyFrom(core_service::CallResult& r) {
  client::ArenaMessage out = client::ArenaMessage::Make();
  // Selects the notification inside the streaming message, so the fields are written straight into
  // the arena message that is sent.
  runtime_service::NotifyRequest& n = *out.Get().mutable_notifyreq();
  n.set_requestid(std::move(*r.mutable_requestid()));
  n.set_code(r.code());
  if (!r.message().empty()) n.set_message(std::move(*r.mutable_message()));
  return out;
}

}  // namespace

// The count goes to the function of the reporting instance (srcInstanceID), not to the instance
// that waits for the result. Results for a target starting with busProxy are left out, and so is a
// source without a route, since its function key is then unknown. A nonzero result code is passed
// on as true.
void InstanceManager::countResult(const std::string& srcInstanceID,
                                  const core_service::CallResult& result) {
  auto& busMetrics = metrics::GetBusMetrics(ctx_);
  if (!busMetrics.Counting() || result.instanceid().starts_with("busProxy")) return;
  auto route = route_.GetRoute(srcInstanceID);
  if (!route) return;
  busMetrics.CountRequest((*route)->FuncKey, result.code() != 0);
}

// The blocking path: the ack is built after CallResult has returned. Both outcomes end in a reply
// with the message ID of the request, because an error of CallResult is turned into an ack with
// ERR_INNER_COMMUNICATION instead of being dropped.
std::shared_ptr<SM> InstanceManager::callResultAdaptor(const std::string& srcInstanceID,
                                                       const SM& msg) {
  const auto& result = msg.callresultreq();
  countResult(srcInstanceID, result);
  // Runs before the delivery, so it happens whatever CallResult then returns.
  CleanUnfinishedReq(result.requestid(), srcInstanceID);
  auto out = std::make_shared<SM>();
  out->set_messageid(msg.messageid());
  auto ack = CallResult(result);
  if (!ack) {
    *out->mutable_callresultack() = Ack(common::ERR_INNER_COMMUNICATION, ack.error().Text());
  } else {
    *out->mutable_callresultack() = std::move(*ack);
  }
  return out;
}

// Returns false before msg or reply is touched when the target is empty, is a bus, has no route or
// lives on another node. The message can then still go through callResultAdaptor. True means that
// msg has been partly moved out and that reply now belongs to the completion callback, so the
// caller may use neither.
bool InstanceManager::callResultAdaptorAsync(const std::string& srcInstanceID, SM& msg,
                                             client::StreamReply& reply) {
  const auto& result = msg.callresultreq();
  const std::string& target = result.instanceid();
  if (target.empty() || target.starts_with("busProxy")) return false;
  auto route = route_.GetRoute(target);
  // A caller of this node: its notification is sent, and the ack follows its answer.
  if (!route || (*route)->DeployedNode != nodeID()) return false;
  // Counting and cleaning wait until the checks above have passed. Done earlier, a message that
  // falls back to callResultAdaptor would be counted twice.
  countResult(srcInstanceID, result);
  CleanUnfinishedReq(result.requestid(), srcInstanceID);
  if (result.code() != 0) {
    logger::GetLogger().Warnf("req(%s) get call result. code:%d err:%s", result.requestid(),
                              static_cast<int>(result.code()), result.message());
  }
  // Copied here because NotifyFrom moves the request ID out of the same message that result refers
  // to, and the callback still needs it for its log line.
  std::string requestID = result.requestid();
  runtimeRPC_.NotifyResultAsync(
      (*route)->RuntimeID, NotifyFrom(*msg.mutable_callresultreq()),
      {client::WithTimeOut(std::chrono::seconds(10))},
      [messageID = std::move(*msg.mutable_messageid()), reply = std::move(reply),
       requestID = std::move(requestID)](Result<runtime_service::NotifyResponse> r) mutable {
        SM out;
        out.set_messageid(std::move(messageID));
        // Both branches fall through to reply, so a failed or timed-out notification is
        // acknowledged as well, with an error code.
        if (!r) {
          logger::GetLogger().Errorf("call result failed. req:%s err:%s", requestID, r.error());
          *out.mutable_callresultack() = Ack(common::ERR_INNER_COMMUNICATION, r.error().Text());
        } else {
          // Selecting the field without filling it sends an empty ack, the same answer that
          // CallResult gives after a local delivery.
          out.mutable_callresultack();
        }
        reply(std::move(out));
      });
  return true;
}

// The target's ID and route pick one of three ways: a busProxy target goes to
// deliverInitCallResult, a target on this node is notified directly, and one on another node is
// forwarded to that node's bus. Failures come back in two forms. A target that cannot be resolved
// yields a normal ack carrying an error code, while a failed remote call yields Fail, which
// callResultAdaptor converts into an ack.
Result<core_service::CallResultAck> InstanceManager::CallResult(
    const core_service::CallResult& req) {
  auto& log = logger::GetLogger();
  const std::string& target = req.instanceid();
  // Must come before the route lookup, so that an empty ID gets its own message and not a routing
  // error.
  if (target.empty()) {
    log.Warnf("srcInstanceID is empty string, invalid! req(%s)", req.requestid());
    return Ack(common::ERR_INSTANCE_NOT_FOUND, "empty InstanceID");
  }
  if (target.starts_with("busProxy")) {
    if (!deliverInitCallResult(req)) {
      log.Warnf("channel of instanceID: %s is not exited, requestID: %s", target, req.requestid());
      return Ack(common::ERR_INNER_SYSTEM_ERROR,
                 gofmt::Sprintf("channel is not exited of instanceID:%s, requestID:%s", target,
                                req.requestid()));
    }
    return core_service::CallResultAck{};
  }
  auto route = route_.GetRoute(target);
  if (!route) {
    log.Errorf("failed to call result,requestID:%s, instanceID:%s, err:%s", req.requestid(), target,
               route.error());
    return Ack(common::ERR_INSTANCE_NOT_FOUND,
               gofmt::Sprintf("invalid InstanceID(%s). err:%s", target, route.error().Text()));
  }
  // Logged only. A failed result is delivered in the same way as a successful one, with its code
  // and message.
  if (req.code() != 0) {
    log.Warnf("req(%s) get call result. code:%d err:%s", req.requestid(),
              static_cast<int>(req.code()), req.message());
  }
  if ((*route)->DeployedNode == nodeID()) {
    // Blocks this thread until the runtime answers or the 10 seconds are over.
    // callResultAdaptorAsync covers the same case without waiting.
    auto out = runtimeRPC_.NotifyResult((*route)->RuntimeID, NotifyOf(req),
                                        {client::WithTimeOut(std::chrono::seconds(10))});
    if (!out) {
      log.Errorf("call result failed. req:%s err:%s", req.requestid(), out.error());
      return Fail(out.error());
    }
    return core_service::CallResultAck{};
  }
  log.Debugf("get req:%s call result deployedNode:%s selfNodeID:%s", req.requestid(),
             (*route)->DeployedNode, nodeID());
  auto ack = forwardCallResult(req);
  if (!ack) {
    log.Errorf("forward call result failed. req:%s err:%s", req.requestid(), ack.error());
    return Fail(ack.error());
  }
  // The peer's own code and message reach the reporting runtime.
  return ack;
}

// Looks the route up again instead of taking it from CallResult, so the route may have changed or
// gone in between. A missing route is therefore an error here too.
Result<core_service::CallResultAck> InstanceManager::forwardCallResult(
    const core_service::CallResult& req) {
  auto route = route_.GetRoute(req.instanceid());
  if (!route) return Fail(route.error());
  inner_service::ForwardCallResultRequest fwd;
  *fwd.mutable_req() = req;
  // The outer instance ID is this bus's sourceID_. The instance that waits for the result stays in
  // the inner request.
  fwd.set_instanceid(sourceID_);
  // Sending the runtime ID along spares the receiving bus a lookup: HandleForwardCallResult
  // consults its own routes only when this field is empty.
  fwd.set_runtimeid((*route)->RuntimeID);
  auto rsp = internalRPC_.ForwardCallResult((*route)->DeployedNode, fwd,
                                            {client::WithLazyConnect((*route)->DeployedIP, "")});
  if (!rsp) {
    logger::GetLogger().Warnf("forwardCallResult failed! instanceID:%s, err:%s", req.instanceid(),
                              rsp.error());
    return Fail(rsp.error());
  }
  // The peer's code becomes the code of the ack, so a refusal by the peer counts as a completed
  // forward and not as a Fail.
  return Ack(static_cast<std::int32_t>(rsp->code()), rsp->message());
}

// The receiving end of forwardCallResult. It notifies the runtime directly and does not go through
// CallResult, so a result is not forwarded a second time from here.
Result<inner_service::ForwardCallResultResponse> InstanceManager::HandleForwardCallResult(
    const inner_service::ForwardCallResultRequest& req) {
  auto& log = logger::GetLogger();
  const auto& result = req.req();
  log.Infof("get ForwardCallResult req id(%s) instance(%s)", result.requestid(),
            result.instanceid());
  // The outcome has arrived, so the call leaves the set that answerCallsOfLostBus works through.
  // Left in, it would be answered again with an error if the callee's node went away later.
  forwarded_.Remove(result.requestid());
  std::string runtimeID = req.runtimeid();
  if (runtimeID.empty()) {
    auto route = route_.GetRoute(result.instanceid());
    if (!route) {
      log.Errorf("failed to get route if instanceID:%s, requestID: %s, err:%s", result.instanceid(),
                 result.requestid(), route.error());
      return Fail(route.error());
    }
    runtimeID = (*route)->RuntimeID;
  }
  auto out = runtimeRPC_.NotifyResult(runtimeID, NotifyOf(result),
                                      {client::WithTimeOut(std::chrono::seconds(10))});
  if (!out) {
    log.Errorf("call result failed. req(%s) err:%s", result.instanceid(), out.error());
    return Fail(out.error());
  }
  return inner_service::ForwardCallResultResponse{};
}

// Gives an error outcome to the calls that were forwarded to a node whose bus has left, since no
// result can be expected from there. Each call is settled in one of two ways, through its future
// or as a made-up call result.
void InstanceManager::answerCallsOfLostBus(const std::string& node) {
  auto& log = logger::GetLogger();
  constexpr std::int32_t code = common::ERR_REQUEST_BETWEEN_RUNTIME_BUS;
  for (auto& [requestID, call] : forwarded_.TakeNode(node)) {
    log.Warnf("callback request %s to instance %s", requestID, call.sender);
    std::string text = gofmt::Sprintf(
        "req:%s INFO: instanceID(%s) NodeName(%s)\nthe bus of the callee's node has left",
        requestID, call.callee, node);
    // A call not yet taken there (its forward still waits on the lost link) is answered here;
    // a taken one gets its outcome as a call result.
    if (auto f = futures_.Get(zdfuture::FutureID(requestID))) {
      f->SetResponse(common::Response{code, std::move(text), {}, {}, {}, {}});
      continue;
    }
    core_service::CallResult cr;
    cr.set_code(static_cast<::common::ErrorCode>(code));
    cr.set_message(std::move(text));
    // The sender of the call becomes the target of the result. For a call from A to B on the lost
    // node, CallResult looks up A and delivers the error there.
    cr.set_instanceid(std::move(call.sender));
    cr.set_requestid(requestID);
    auto ack = CallResult(cr);
    // A failed delivery is logged and the loop goes on, so one unreachable sender does not keep
    // the others waiting.
    if (!ack) log.Errorf("request(%s) failed to call result: %s", requestID, ack.error());
  }
}

// Completes the future that waits on this node under the request ID. Without such a future the
// notifying bus gets an error.
Result<inner_service::NotifyResponse> InstanceManager::HandleNotify(
    const inner_service::NotifyRequest& req) {
  auto& log = logger::GetLogger();
  log.Infof("receive Notify RequestID(%s)", req.requestid());
  auto f = futures_.Get(zdfuture::FutureID(req.requestid()));
  if (!f) {
    std::string text =
        gofmt::Sprintf("requestID(%s) did not has a future in this node", req.requestid());
    log.Errorf("%s", text);
    return Fail(std::move(text));
  }
  log.Infof("RequestID(%s) get notify resp code:%d msg:%s", req.requestid(),
            static_cast<int>(req.code()), req.message());
  f->SetResponse(
      common::Response{static_cast<std::int32_t>(req.code()), req.message(), {}, {}, {}, {}});
  // Deleted after the response is set, so a repeated notification for this request takes the
  // branch without a future above.
  futures_.Delete(f->ID());
  return inner_service::NotifyResponse{};
}

}  // namespace taskweave::functionbus::proxy::instancemanager
