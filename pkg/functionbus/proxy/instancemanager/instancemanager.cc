/*
 * Ties the bus's parts together: it hooks itself into the runtime client, the registry and the
 * local scheduler, and reacts to what they report. NewInstanceService builds the manager and
 * installs the client and registry callbacks; RegisterFuncToScheduler is a separate step that
 * needs the scheduler service to exist. Registry events are checked in the caller's thread, and
 * their work is then mostly handed to the executor. The function table maps both ways under one
 * lock, while routes live in the route manager. When an instance fails, its unfinished requests
 * are answered through a local future or a call result.
 */
#include "pkg/functionbus/proxy/instancemanager/instancemanager.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core_service.pb.h"
#include "pkg/common/concurrency/elastic_executor.h"
#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/ratelimit/ratelimit.h"
#include "pkg/functionbus/bus/grpc/client/internal_client.h"
#include "pkg/functionbus/common/error_code.h"
#include "pkg/functionbus/proxy/instancemanager/dispatcher/dispatcher.h"
#include "pkg/functionbus/proxy/instancemanager/routemanager/routemanager.h"
#include "pkg/functionbus/servicediscovery/registry.h"
#include "pkg/functionbus/utils/futurestore/futurestore.h"
#include "pkg/scheduler/localscheduler/grpc/server.h"
#include "runtime_rpc.pb.h"
#include "runtime_service.pb.h"

namespace taskweave::functionbus::proxy::instancemanager {

namespace client = bus::grpc::client;
namespace gofmt = taskweave::common::gofmt;
namespace logger = taskweave::common::logger;
namespace sd = servicediscovery;
namespace lsgrpc = taskweave::scheduler::localscheduler::grpc;
namespace zdfuture = utils::futurestore::zdfuture;
using routemanager::RouteInfo;

// Node "node-1" gives "function-task/node-1"; the constructor stores this bus's own value once.
std::string BusSourceID(std::string_view nodeID) {
  std::string id = "function-task/";
  id.append(nodeID);
  return id;
}

// Accepts only keys of exactly three parts and returns the first: "0/fn/$latest" gives "0", while
// "0/fn" and "a/b/c/d" give an empty string. Callers get no other sign of a malformed key.
std::string getTenant(std::string_view funcKey) {
  const auto first = funcKey.find('/');
  if (first == std::string_view::npos) return {};
  const auto second = funcKey.find('/', first + 1);
  if (second == std::string_view::npos) return {};
  // A third slash means too many parts, so the key is rejected rather than cut.
  if (funcKey.find('/', second + 1) != std::string_view::npos) return {};
  return std::string(funcKey.substr(0, first));
}

// Most components are dereferenced unchecked and must not be null. The registry may be null, a
// missing limiter falls back to the shared invoke limiter, and an empty scheduler getter falls
// back to the global service.
InstanceManager::InstanceManager(Key, Components c)
    : ctx_(*c.ctx),
      route_(*c.route),
      internalRPC_(*c.internalRPC),
      runtimeRPC_(*c.runtimeRPC),
      dispatchers_(*c.dispatchers),
      futures_(*c.futures),
      statusManager_(*c.statusManager),
      registry_(c.registry),
      scheduler_(std::move(c.scheduler)),
      limiter_(c.limiter ? *c.limiter : taskweave::common::ratelimit::GetInvokeLimiter()),
      stateStore_(std::move(c.stateStore)),
      sourceID_(BusSourceID(c.ctx->Env().NodeID)) {
  function_.reserve(100);
  instance_.reserve(100);
}

InstanceManager::~InstanceManager() = default;

// The callbacks need a weak pointer, which exists only once a shared pointer owns the manager, so
// they are installed here and not in the constructor. Each locks that pointer when it fires and
// does nothing, or returns null or false, after the manager is gone.
std::shared_ptr<InstanceManager> InstanceManager::NewInstanceService(Components components) {
  auto im = std::make_shared<InstanceManager>(Key{}, std::move(components));
  std::weak_ptr<InstanceManager> weak = im;
  if (im->registry_) {
    im->registry_->RegisterInstanceManagerCallBack(
        [weak](std::string_view event, const std::any& payload) {
          if (auto self = weak.lock()) self->RegistryCallback(event, payload);
        });
  }
  im->runtimeRPC_.RegisterRecoverCallback([weak](const std::string& instanceID) {
    if (auto self = weak.lock()) self->recoverInstance(instanceID);
  });
  im->runtimeRPC_.RegisterExitCallback([weak](const std::string& instanceID) {
    if (auto self = weak.lock()) self->exitInstance(instanceID);
  });
  im->runtimeRPC_.RegisterDriverDisconnection([weak](const std::string& instanceID) {
    if (auto self = weak.lock()) self->driverDisconnection(instanceID);
  });
  im->runtimeRPC_.SetStreamAdaptor(
      [weak](const std::string& instanceID, const std::string& tenant,
             StreamingMessage&& msg) -> std::shared_ptr<StreamingMessage> {
        auto self = weak.lock();
        if (!self) return nullptr;
        return self->StreamAdaptor(instanceID, tenant, std::move(msg));
      });
  im->runtimeRPC_.SetAsyncStreamAdaptor([weak](const std::string& instanceID,
                                               const std::string& tenant, StreamingMessage& msg,
                                               bus::grpc::client::StreamReply reply) {
    auto self = weak.lock();
    // When the manager is gone the short circuit leaves reply unmoved and answers false.
    return self && self->AsyncStreamAdaptor(instanceID, tenant, msg, std::move(reply));
  });
  im->runtimeRPC_.SetUnfinishedReqHandler(im);
  return im;
}

// False means the executor did not take the task, so fn has not been scheduled.
bool InstanceManager::Spawn(std::function<void()> fn) const {
  return ctx_.Executor().Submit(std::move(fn));
}

// Asked anew at each use rather than cached, because the service may not exist yet; callers must
// handle null.
lsgrpc::SchedulerService* InstanceManager::scheduler() const {
  return scheduler_ ? scheduler_() : lsgrpc::GetSchedulerService();
}

// Call this once the scheduler service is up. If it is missing, the method only logs and registers
// nothing, and it does not try again by itself.
void InstanceManager::RegisterFuncToScheduler() {
  auto* service = scheduler();
  if (!service) {
    logger::GetLogger().Errorf("local scheduler service is not ready, no function registered");
    return;
  }
  std::weak_ptr<InstanceManager> weak = weak_from_this();
  service->RegisterInitCallFunc(
      [weak](const std::string& instanceID, const RouteInfo& route,
             const common::ScheduleInstanceReq& req) -> common::CodeMessage {
        auto self = weak.lock();
        // The scheduler waits for a code, so a manager that is gone must answer with an error
        // instead of silently doing nothing.
        if (!self) return {common::ERR_INNER_SYSTEM_ERROR, "bus is stopping"};
        return self->initCall(instanceID, route, req);
      });
  service->RegisterNotifyRuntimeFunc([weak](const std::string& src, const std::string& funcKey,
                                            const std::string& requestID,
                                            const common::Response& rsp) -> Status {
    auto self = weak.lock();
    if (!self) return Fail("bus is stopping");
    return self->notifyRuntime(src, funcKey, requestID, rsp);
  });
  service->RegisterDeleteInstanceFunc([weak](const std::string& instanceID) {
    if (auto self = weak.lock()) self->deleteInstance(instanceID);
  });
}

// ---- function-to-instances table ----

void InstanceManager::addDeployedFunction(const std::string& funcKey,
                                          const std::string& instanceID) {
  // Both directions of the table change under one lock so that readers never see half an update.
  // The search keeps the list free of duplicates, since an instance may be reported both by its
  // init call and by a registry event.
  std::unique_lock lock(funcMu_);
  auto& list = function_[funcKey];
  if (std::find(list.begin(), list.end(), instanceID) == list.end()) list.push_back(instanceID);
  instance_[instanceID] = funcKey;
}

// Unknown instances are ignored, so repeated deletion is harmless. The function's key stays even
// when its list becomes empty.
void InstanceManager::deleteInstance(const std::string& instanceID) {
  std::unique_lock lock(funcMu_);
  auto it = instance_.find(instanceID);
  if (it == instance_.end()) return;
  auto f = function_.find(it->second);
  if (f != function_.end()) {
    auto& list = f->second;
    list.erase(std::remove(list.begin(), list.end(), instanceID), list.end());
  }
  // Erased last, because the key in it->second is needed to find the function's list.
  instance_.erase(it);
}

// Returns a copy, so the caller can walk it without the lock. No value means the function is
// unknown, whereas an empty list means it is known but has no instances left.
std::optional<std::vector<std::string>> InstanceManager::getFunctionBasedInstances(
    const std::string& funcKey) const {
  std::shared_lock lock(funcMu_);
  auto it = function_.find(funcKey);
  if (it == function_.end()) return std::nullopt;
  return it->second;
}

// Walks a snapshot without holding funcMu_, because deleteInstance takes that lock itself and
// would deadlock otherwise. Instances without a route are just dropped from the table, those on
// this node are made to exit, and those on other nodes lose only their table entries here.
void InstanceManager::deleteDeployedFunction(const std::string& funcKey) {
  auto& log = logger::GetLogger();
  auto ids = getFunctionBasedInstances(funcKey);
  if (!ids) return;
  for (const auto& id : *ids) {
    log.Infof("clear Instance %s", id);
    auto route = route_.GetRoute(id);
    if (!route) {
      deleteInstance(id);
      continue;
    }
    if ((*route)->DeployedNode == nodeID()) exitInstance(id);
  }
  std::unique_lock lock(funcMu_);
  // Looked up again because the table may have changed while the lock was free; an iterator from
  // before would not be valid.
  auto it = function_.find(funcKey);
  if (it == function_.end()) return;
  for (const auto& id : it->second) instance_.erase(id);
  function_.erase(it);
}

// ---- registry events ----

void InstanceManager::RegistryCallback(std::string_view event, const std::any& payload) {
  auto& log = logger::GetLogger();
  // Each spawned task captures this owning pointer, so the manager lives until the task is done.
  // It requires that the manager is already owned by a shared pointer, as NewInstanceService
  // ensures.
  auto self = shared_from_this();
  if (event == sd::kRouteUpdate) {
    // The pointer form of any_cast yields null for a payload of another type instead of throwing,
    // so a mismatched event is logged and dropped.
    const auto* r = std::any_cast<sd::InstanceRoute>(&payload);
    if (!r) {
      log.Warnf("failed to assert InstanceRoute");
      return;
    }
    // Every bus connects only to runtimes placed on its own node; updates for other nodes end
    // here.
    if (r->RouteInfo.DeployedNode != nodeID()) return;
    // An instance ID starting with "frontend" takes the clearing path and is never dialled from
    // here.
    if (r->InstanceID.starts_with("frontend")) {
      (void)Spawn([self, id = r->InstanceID] { self->clearFrontendConnect(id); });
    } else {
      (void)Spawn(
          [self, id = r->InstanceID, route = r->RouteInfo] { self->TryConnect(id, route); });
    }
    return;
  }
  if (event == sd::kAddInstance) {
    const auto* f = std::any_cast<sd::FunctionInstance>(&payload);
    if (!f) {
      log.Warnf("failed to convert AddInstanceEvent to FunctionInstance");
      return;
    }
    (void)Spawn(
        [self, key = f->FunctionKey, id = f->InstanceID] { self->addDeployedFunction(key, id); });
    return;
  }
  if (event == sd::kFunctionDelete) {
    const auto* key = std::any_cast<std::string>(&payload);
    if (!key) {
      log.Warnf("failed to assert functionKey");
      return;
    }
    (void)Spawn([self, key = *key] { self->deleteDeployedFunction(key); });
    return;
  }
  if (event == sd::kInstanceDelete) {
    const auto* info = std::any_cast<std::map<std::string, std::string>>(&payload);
    if (!info) {
      log.Warnf("failed to assert instanceInfo");
      return;
    }
    auto tenant = info->find("TenantID");
    // Only registrations under tenant "0" are treated as buses; other deletions are ignored
    // without a log line.
    if (tenant == info->end() || tenant->second != "0") return;
    auto id = info->find("InstanceID");
    const std::string busID = id == info->end() ? std::string() : id->second;
    log.Infof("receive bus delete event busID:%s", busID);
    // The link is closed in the caller's thread before the answering task is spawned. When
    // "node-2" leaves, its link goes first and then the callers still waiting on it are answered.
    internalRPC_.Close(busID);
    (void)Spawn([self, busID] { self->answerCallsOfLostBus(busID); });
    return;
  }
  log.Infof("unknown event type:%s", event);
}

// A runtime that cannot be reached loses its route, so later lookups fail at once instead of
// leading to a dead address.
void InstanceManager::TryConnect(const std::string& instanceID, const RouteInfo& route) {
  Status st = runtimeRPC_.Connect(route.RuntimeID, instanceID, getTenant(route.FuncKey),
                                  client::Address{route.RuntimeIP, route.RuntimePort});
  if (!st) {
    logger::GetLogger().Warnf("ins(%s) runtime(%s) is not reachable, route will be cleared",
                              instanceID, route.RuntimeID);
    route_.DeleteRoute(instanceID);
  }
}

void InstanceManager::clearFrontendConnect(const std::string& instanceID) {
  // The action runs under the stream table's lock: only the route goes.
  runtimeRPC_.ClearFrontendConnect(instanceID,
                                   [this, instanceID] { route_.DeleteRoute(instanceID); });
}

// ---- unfinished requests ----

void InstanceManager::RecordUnfinishedReq(const std::string& requestID, const std::string& senderID,
                                          const std::string& dstInstanceID) {
  // The record lives in the callee's dispatcher, so without one there is nowhere to keep it and
  // the request goes untracked. ProcessUnfinishedReq later reads these pairs of request and
  // sender.
  auto d = dispatchers_.GetDispatcher(dstInstanceID);
  if (!d) {
    logger::GetLogger().Infof("%s have no dispatcher, no need to record", dstInstanceID);
    return;
  }
  d->AddUnfinishedRequest(requestID, senderID);
}

// Counterpart of RecordUnfinishedReq: once the request is removed, a later failure of the instance
// no longer answers it. It must be given the same callee ID, which selects the dispatcher.
void InstanceManager::CleanUnfinishedReq(const std::string& requestID,
                                         const std::string& dstInstanceID) {
  auto d = dispatchers_.GetDispatcher(dstInstanceID);
  if (!d) {
    logger::GetLogger().Infof("%s have no dispatcher, no need to delete", dstInstanceID);
    return;
  }
  d->DelUnfinishedRequest(requestID);
}

Result<std::string> InstanceManager::QueryUnfinishedReqException(const std::string& runtimeID) {
  auto* service = scheduler();
  if (!service) return Fail("local scheduler service is not ready");
  return service->QueryRuntimeException(runtimeID);
}

// Answers each request the instance still owed with the given error and then forgets it. It goes
// by the dispatcher's records, so nothing happens for an instance without a dispatcher.
void InstanceManager::ProcessUnfinishedReq(const std::string& instanceID, int errorCode,
                                           const std::string& message) {
  auto& log = logger::GetLogger();
  auto d = dispatchers_.GetDispatcher(instanceID);
  if (!d) {
    log.Infof("%s have no dispatcher, no need to callback", instanceID);
    return;
  }
  // Stays default when the route is already gone: the requests are still answered, only with empty
  // runtime and node names in the text.
  RouteInfo route;
  if (auto r = route_.GetRoute(instanceID)) {
    route = **r;
  } else {
    log.Warnf("response instance(%s) unfinished Req, not found active runtime", instanceID);
  }
  for (const auto& [requestID, senderID] : d->GetUnfinishedRequest()) {
    log.Warnf("callback request %s to instance %s", requestID, senderID);
    // Request "r1" on "ins-lost", runtime "rt-1" and node "node-2" gives "req:r1 INFO:
    // instanceID(ins-lost) RuntimeID(rt-1) NodeName(node-2)", followed by the message on a new
    // line.
    std::string text =
        gofmt::Sprintf("req:%s INFO: instanceID(%s) RuntimeID(%s) NodeName(%s)\n%s", requestID,
                       instanceID, route.RuntimeID, route.DeployedNode, message);
    // A future stored here means the waiter is inside this bus and can be completed directly.
    // Otherwise a call result is built and sent through the ordinary result path.
    if (auto f = futures_.Get(zdfuture::FutureID(requestID))) {
      f->SetResponse(common::Response{errorCode, std::move(text), {}, {}, {}, {}});
    } else {
      core_service::CallResult cr;
      cr.set_code(static_cast<::common::ErrorCode>(errorCode));
      cr.set_message(std::move(text));
      // This field names the receiver, the instance that waits for the outcome, and not the one
      // that failed; the failed one appears only in the message text.
      cr.set_instanceid(senderID);
      cr.set_requestid(requestID);
      auto ack = CallResult(cr);
      if (!ack) log.Errorf("request(%s) failed to call result: %s", requestID, ack.error());
    }
    // Removed whichever way it was answered, and also after a failed delivery, so a second pass
    // does not answer it again.
    d->DelUnfinishedRequest(requestID);
  }
}

// ---- notification of a creator ----

Status InstanceManager::notifyRuntime(const std::string& srcInstanceID, const std::string& funcKey,
                                      const std::string& requestID, const common::Response& rsp) {
  auto& log = logger::GetLogger();
  runtime_service::NotifyRequest req;
  req.set_requestid(requestID);
  req.set_code(static_cast<::common::ErrorCode>(rsp.Code));
  req.set_message(rsp.Message);
  std::string target;
  client::Address addr;
  // IDs with this prefix are used as the target directly and get their address from the registry,
  // or keep a default address without one. Others must have a route, which supplies the runtime ID
  // and address; a missing route fails the notification before anything is sent.
  if (srcInstanceID.starts_with("defaultaz")) {
    target = srcInstanceID;
    if (registry_) {
      auto [ip, port] = registry_->GetRuntimeAddress(funcKey, srcInstanceID);
      addr = client::Address{ip, port};
    }
  } else {
    auto route = route_.GetRoute(srcInstanceID);
    if (!route) {
      log.Errorf("src InstanceID(%s) is invalid, no route info! RequestID(%s)", srcInstanceID,
                 requestID);
      return Fail(route.error());
    }
    target = (*route)->RuntimeID;
    addr = client::Address{(*route)->RuntimeIP, (*route)->RuntimePort};
  }
  // The address found above travels with the call as its lazy-connect option, and the time-out is
  // fixed at 10 seconds. A failure is logged and returned to the scheduler; this method does not
  // retry.
  auto out = runtimeRPC_.NotifyResult(
      target, req,
      {client::WithTimeOut(std::chrono::seconds(10)), client::WithLazyConnect(addr.IP, addr.Port)});
  if (!out) {
    log.Errorf("notify result to src InstanceID(%s) failed! err(%s) RequestID(%s)", srcInstanceID,
               out.error(), requestID);
    return Fail(out.error());
  }
  return Ok();
}

}  // namespace taskweave::functionbus::proxy::instancemanager
