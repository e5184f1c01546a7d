// Creation and wake-up init calls: the first call into a freshly deployed runtime (a call marked
// as creation, whose call result reaches the waiting init call through a rendezvous), the
// restoring of a woken instance's state, and creations that runtimes ask for on their streams.
#include <chrono>
#include <utility>

#include "core_service.pb.h"
#include "pkg/common/concurrency/rendezvous.h"
#include "pkg/common/constants/constants.h"
#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/logger/log.h"
#include "pkg/functionbus/bus/grpc/client/options.h"
#include "pkg/functionbus/common/error_code.h"
#include "pkg/functionbus/proxy/instancemanager/instancemanager.h"
#include "pkg/functionbus/proxy/instancemanager/routemanager/routemanager.h"
#include "pkg/scheduler/localscheduler/grpc/scheduler_service.h"
#include "runtime_rpc.pb.h"
#include "runtime_service.pb.h"
#include "scheduler_common.pb.h"

namespace taskweave::functionbus::proxy::instancemanager {

namespace client = bus::grpc::client;
namespace concurrency = taskweave::common::concurrency;
namespace constants = taskweave::common::constants;
namespace gofmt = taskweave::common::gofmt;
namespace logger = taskweave::common::logger;
using routemanager::RouteInfo;
using SM = runtime_rpc::StreamingMessage;
using Clock = std::chrono::steady_clock;

// Both queues are unbuffered: a result passes only to an init call that waits for it, and the
// close that ends the init call tells a late result that nobody waits any more.
struct InstanceManager::createSyncCh {
  // Carries the result itself, but only after a token has passed through syncCh. The init call
  // offers the token and then takes the result; the notifying thread does the mirror image, so
  // both sides must keep this order.
  concurrency::Rendezvous<std::shared_ptr<const core_service::CallResult>> respCh;
  concurrency::Rendezvous<bool> syncCh;

  // Runs on the call-result road; blocks until the init call waits or has left.
  void notifyInitCall(const core_service::CallResult& result) {
    // Take fails once the init call has closed the queues, and the short circuit then skips the
    // offer. The result is copied into shared ownership because the caller only lends it by
    // reference.
    if (!syncCh.Take() || !respCh.Offer(std::make_shared<const core_service::CallResult>(result))) {
      logger::GetLogger().Warnf("channel of instanceID: %s is not waiting to sync",
                                result.instanceid());
    }
  }
};

namespace {

// Without a create request this falls back to protobuf's shared default instance, so callers read
// empty fields instead of testing for null. Otherwise the reference points into req and must not
// outlive it.
const core_service::CreateRequest& CreateOf(const common::ScheduleInstanceReq& req) {
  return req.CreateReq ? *req.CreateReq : core_service::CreateRequest::default_instance();
}

}  // namespace

// Works on a copy of the route, because both paths set its status to running before storing it and
// the caller's route is const.
common::CodeMessage InstanceManager::initCall(const std::string& instanceID, const RouteInfo& route,
                                              const common::ScheduleInstanceReq& req) {
  RouteInfo r = route;
  if (req.WakeUp) return initCallForWakeUp(instanceID, r, req);
  return initCallForCreating(instanceID, r, req);
}

void InstanceManager::removeCreateSyncCh(const std::string& senderID,
                                         const std::shared_ptr<createSyncCh>& ch) {
  {
    // The entry goes before the queues are closed: a result arriving later finds no entry, and one
    // whose thread already fetched the channel is released by the close. The lock is dropped
    // first, so closing never happens under createMu_.
    std::unique_lock lock(createMu_);
    // A later init call under the same sender ID keeps its own entry.
    if (auto it = initCallRespCh_.find(senderID); it != initCallRespCh_.end() && it->second == ch) {
      initCallRespCh_.erase(it);
    }
  }
  ch->syncCh.Close();
  ch->respCh.Close();
}

// Connects, registers a channel, sends the creation call, waits for its result, and only then
// publishes the instance as running. A failure at any of these steps returns before the function
// table is touched, so a half-created instance is not listed there.
common::CodeMessage InstanceManager::initCallForCreating(const std::string& instanceID,
                                                         RouteInfo& route,
                                                         const common::ScheduleInstanceReq& req) {
  auto& log = logger::GetLogger();
  const auto& create = CreateOf(req);
  Status connected = runtimeRPC_.Connect(route.RuntimeID, instanceID, getTenant(create.function()),
                                         client::Address{route.RuntimeIP, route.RuntimePort});
  if (!connected) {
    log.Errorf("failed to connect to runtime:%s, requestID:%s, instanceID:%s, err:%s",
               route.RuntimeID, create.requestid(), instanceID, connected.error());
    return {common::ERR_INNER_COMMUNICATION,
            connected.error().Text() +
                gofmt::Sprintf(", dst instance: %s, dst runtime: %s", instanceID, route.RuntimeID)};
  }

  // This ID doubles as the return address: the call carries it as its sender, and the result comes
  // back with it in the instanceid field, where deliverInitCallResult looks it up. Request "r1"
  // waits under "busProxy-r1".
  const std::string senderID = "busProxy-" + create.requestid();
  auto ch = std::make_shared<createSyncCh>();
  {
    std::unique_lock lock(createMu_);
    // Must be registered before the call is sent, since the runtime may report its result before
    // doInitCall has returned; a result that finds no entry is not delivered here.
    initCallRespCh_[senderID] = ch;
  }
  // Removes the entry and closes the channel on every way out, including the early error returns,
  // which frees a notifying thread that is still blocked. Its references are valid in the
  // destructor because senderID and ch are declared earlier and so destroyed later.
  struct Leave {
    InstanceManager* self;
    const std::string& senderID;
    const std::shared_ptr<createSyncCh>& ch;
    ~Leave() { self->removeCreateSyncCh(senderID, ch); }
  } leave{this, senderID, ch};

  common::CodeMessage sent = doInitCall(route.RuntimeID, senderID, instanceID, req);
  // A refused call produces no result to wait for, so the refusal is returned at once.
  if (sent.Code != 0) return sent;

  // The wait for the call result is bounded by the call time-out: a result that never comes
  // (the runtime died and the creation's own future took the error) must not hold the
  // scheduler's task for good.
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(client::DefaultCallTimeout(ctx_));
  std::shared_ptr<const core_service::CallResult> result;
  // Both waits share one deadline, so together they last at most one call time-out. If the token
  // is taken after 4 of 10 seconds, for example, 6 remain for the result.
  if (ch->syncCh.OfferUntil(true, deadline)) {
    if (auto r = ch->respCh.TakeUntil(deadline)) result = std::move(*r);
  }
  // Null covers both cases: no notifying thread took the token in time, or the token was taken but
  // no result followed before the deadline.
  if (!result) {
    log.Errorf("failed to get init response, request:%s, instance:%s", create.requestid(),
               instanceID);
    return {common::ERR_INNER_SYSTEM_ERROR,
            gofmt::Sprintf("failed to get init response of instanceID: %s, runtimeID: %s",
                           instanceID, route.RuntimeID)};
  }
  if (result->code() != 0) {
    log.Errorf("failed to init call, instance: %s req:%s code:%d, msg:%s", instanceID,
               create.requestid(), static_cast<int>(result->code()), result->message());
    return {static_cast<std::int32_t>(result->code()), result->message()};
  }

  // Runs once directly for the new instance; the same callback is handed to registerCheckpoint
  // further down, once the route has been stored.
  checkpointCallback(instanceID, route.RuntimeID);

  route.Status = constants::kInstanceStatusRunning;
  // Until this call succeeds the new status exists only in the local copy of the route.
  if (Status st = route_.UpdateRoute(instanceID, route); !st) {
    log.Errorf("failed to update route, instance: %s, requestID:%s, err:%s", instanceID,
               create.requestid(), st.error());
    return {common::ERR_INNER_SYSTEM_ERROR,
            st.error().Text() + gofmt::Sprintf(", iunstanceID:%s", instanceID)};
  }
  addDeployedFunction(create.function(), instanceID);
  // The stored callback holds a weak pointer so that the registration does not keep the manager
  // alive, and copies both IDs because it outlives this call's arguments.
  std::weak_ptr<InstanceManager> weak = weak_from_this();
  registerCheckpoint(instanceID, [weak, instanceID, runtimeID = route.RuntimeID] {
    if (auto self = weak.lock()) self->checkpointCallback(instanceID, runtimeID);
  });
  return {0, result->message()};
}

// Sends the creation call and reports only whether the runtime accepted it; code 0 does not mean
// that creation succeeded, as the outcome arrives later as a call result. A transport failure
// becomes ERR_INNER_COMMUNICATION, while a refusal keeps the runtime's own code and message.
common::CodeMessage InstanceManager::doInitCall(const std::string& runtimeID,
                                                const std::string& senderID,
                                                const std::string& instanceID,
                                                const common::ScheduleInstanceReq& req) {
  auto& log = logger::GetLogger();
  const auto& create = CreateOf(req);
  runtime_service::CallRequest call;
  call.set_function(create.function());
  *call.mutable_args() = create.args();
  call.set_traceid(create.traceid());
  call.set_iscreate(true);
  // The waiting channel's ID stands here in place of an instance ID, which steers the result back
  // to this bus.
  call.set_senderid(senderID);
  call.set_requestid(create.requestid());
  *call.mutable_createoptions() = create.createoptions();
  auto rsp = runtimeRPC_.Call(runtimeID, call, {client::WithDstInstanceID(instanceID)});
  if (!rsp) {
    log.Errorf("failed to init call to instanceID: %s, requestID: %s, err: %s", instanceID,
               create.requestid(), rsp.error());
    return {common::ERR_INNER_COMMUNICATION,
            rsp.error().Text() + gofmt::Sprintf("dst runtime: %s", runtimeID)};
  }
  if (rsp->code() != 0) {
    log.Errorf("failed to init call instanceID: %s, requestID: %s, errCode: %d, errMsg: %s",
               instanceID, create.requestid(), static_cast<int>(rsp->code()), rsp->message());
    return {static_cast<std::int32_t>(rsp->code()), rsp->message()};
  }
  return {0, rsp->message()};
}

// Sends no creation call and needs no channel: the state is recovered first and the route marked
// running afterwards. If recovery fails, the route update is skipped, so the instance is not
// announced as running without its state.
common::CodeMessage InstanceManager::initCallForWakeUp(const std::string& instanceID,
                                                       RouteInfo& route,
                                                       const common::ScheduleInstanceReq& req) {
  auto& log = logger::GetLogger();
  const auto& create = CreateOf(req);
  log.Infof("start to recover instance:%s state", instanceID);
  if (Status st = recoverInLocal(instanceID, route); !st) {
    log.Warnf("failed to recover instance:%s, requestID: %s, err: %s", instanceID,
              create.requestid(), st.error());
    return {common::ERR_INNER_SYSTEM_ERROR,
            st.error().Text() +
                gofmt::Sprintf(" of instanceID:%s, requestID:%s", instanceID, create.requestid())};
  }
  route.Status = constants::kInstanceStatusRunning;
  if (Status st = route_.UpdateRoute(instanceID, route); !st) {
    log.Warnf("failed to update route info for instance:%s, requestID: %s, err: %s", instanceID,
              create.requestid(), st.error());
    return {common::ERR_INNER_SYSTEM_ERROR,
            st.error().Text() +
                gofmt::Sprintf(" of instance:%s, requestID:%s", instanceID, create.requestid())};
  }
  return {0, ""};
}

// Schedules synchronously and always returns a reply: even a missing scheduler is reported as an
// error code inside the response, never as null.
std::shared_ptr<SM> InstanceManager::createAdaptor(const std::string& srcInstanceID,
                                                   const SM& msg) {
  common::ScheduleInstanceReq req;
  req.CreateReq = std::make_shared<core_service::CreateRequest>(msg.createreq());
  auto out = std::make_shared<SM>();
  // The reply repeats the request's message ID so that the asking side can match the two on its
  // stream.
  out->set_messageid(msg.messageid());
  auto* rsp = out->mutable_creatersp();
  auto* service = scheduler();
  if (!service) {
    rsp->set_code(static_cast<::common::ErrorCode>(common::ERR_INNER_SYSTEM_ERROR));
    rsp->set_message("local scheduler service is not ready");
    return out;
  }
  ::scheduler::ForwardScheduleResponse answer = service->ScheduleInstance(srcInstanceID, req);
  rsp->set_code(answer.code());
  rsp->set_message(answer.message());
  rsp->set_instanceid(answer.instanceid());
  return out;
}

// Hands a call result addressed to a "busProxy-" sender to the init call waiting under it.
bool InstanceManager::deliverInitCallResult(const core_service::CallResult& result) {
  std::shared_ptr<createSyncCh> ch;
  {
    // The lock covers only the lookup. The notification may block until the init call waits or
    // closes the channel, and that close comes after taking createMu_ exclusively, so holding the
    // lock across it could stall both threads. The copied pointer keeps the channel alive after
    // its entry is gone.
    std::shared_lock lock(createMu_);
    if (auto it = initCallRespCh_.find(result.instanceid()); it != initCallRespCh_.end()) {
      ch = it->second;
    }
  }
  // False means that no init call is registered under this ID. True means one was found, even if
  // it left before taking the result.
  if (!ch) return false;
  ch->notifyInitCall(result);
  return true;
}

}  // namespace taskweave::functionbus::proxy::instancemanager
