// Instance state: saves and loads of an instance's own state in the state store, and the
// checkpoints the bus takes from a runtime and stores.
#include <utility>

#include "core_service.pb.h"
#include "pkg/common/grpcutil/error_code.h"
#include "pkg/common/logger/log.h"
#include "pkg/functionbus/common/error_code.h"
#include "pkg/functionbus/proxy/instancemanager/dispatcher/dispatcher.h"
#include "pkg/functionbus/proxy/instancemanager/instancemanager.h"
#include "runtime_rpc.pb.h"
#include "runtime_service.pb.h"

namespace taskweave::functionbus::proxy::instancemanager {

namespace grpcutil = taskweave::common::grpcutil;
namespace logger = taskweave::common::logger;
using SM = runtime_rpc::StreamingMessage;

// Every write of state passes through here, from SaveState as well as from checkpointCallback. A
// null stateStore_ becomes an ordinary kNoStateClient failure, so the callers handle a bus without
// a store like any other failed write and need no null check of their own.
Status InstanceManager::storePut(const std::string& key, const std::string& value) const {
  if (!stateStore_) return Fail(std::string(storage::kNoStateClient));
  return stateStore_->Put(key, value);
}

// The reading twin of storePut, with the same answer when stateStore_ is null.
Result<std::string> InstanceManager::storeGet(const std::string& key) const {
  if (!stateStore_) return Fail(std::string(storage::kNoStateClient));
  return stateStore_->Get(key);
}

// The caller's instance ID is the storage key and also comes back as the checkpoint ID.
// checkpointCallback writes under the same key, so an instance has one stored state and the later
// write of either kind replaces the earlier one.
Result<core_service::StateSaveResponse> InstanceManager::SaveState(
    const std::string& srcInstanceID, const core_service::StateSaveRequest& req) {
  if (Status st = storePut(srcInstanceID, req.state()); !st) {
    logger::GetLogger().Errorf("failed to save state of instanceID: %s, err: %s", srcInstanceID,
                               st.error());
    // The store's error is logged in full above; the caller gets only its text, under a bus error
    // code.
    return Fail(common::ERR_INNER_SYSTEM_ERROR, st.error().Text());
  }
  core_service::StateSaveResponse rsp;
  rsp.set_checkpointid(srcInstanceID);
  return rsp;
}

// The request is left unnamed because nothing in it is read.
Result<core_service::StateLoadResponse> InstanceManager::LoadState(
    const std::string& srcInstanceID, const core_service::StateLoadRequest&) {
  // An instance always loads the state saved under its own ID.
  auto state = storeGet(srcInstanceID);
  if (!state) {
    logger::GetLogger().Errorf("failed to get state of instanceID: %s, err: %s", srcInstanceID,
                               state.error());
    return Fail(common::ERR_INNER_SYSTEM_ERROR, state.error().Text());
  }
  core_service::StateLoadResponse rsp;
  rsp.set_state(std::move(*state));
  return rsp;
}

// The message ID is copied first, so the reply carries the ID of its request on both outcomes. A
// failure travels inside the response, and the returned pointer is never null.
std::shared_ptr<SM> InstanceManager::saveStateAdaptor(const std::string& srcInstanceID,
                                                      const SM& msg) {
  auto out = std::make_shared<SM>();
  out->set_messageid(msg.messageid());
  auto rsp = SaveState(srcInstanceID, msg.savereq());
  if (!rsp) {
    // The code sent is ERR_INNER_COMMUNICATION for every failure; the code SaveState chose is not
    // read here. The leading :: is needed to reach the generated enum, since a plain common would
    // be found in an enclosing taskweave namespace first.
    out->mutable_saversp()->set_code(
        static_cast<::common::ErrorCode>(common::ERR_INNER_COMMUNICATION));
    out->mutable_saversp()->set_message(rsp.error().Text());
  } else {
    *out->mutable_saversp() = std::move(*rsp);
  }
  return out;
}

// Works like saveStateAdaptor, with the load request and the load response.
std::shared_ptr<SM> InstanceManager::loadStateAdaptor(const std::string& srcInstanceID,
                                                      const SM& msg) {
  auto out = std::make_shared<SM>();
  out->set_messageid(msg.messageid());
  auto rsp = LoadState(srcInstanceID, msg.loadreq());
  if (!rsp) {
    // The same fixed code as for a failed save, with the text telling the cases apart.
    out->mutable_loadrsp()->set_code(
        static_cast<::common::ErrorCode>(common::ERR_INNER_COMMUNICATION));
    out->mutable_loadrsp()->set_message(rsp.error().Text());
  } else {
    *out->mutable_loadrsp() = std::move(*rsp);
  }
  return out;
}

// Asks the runtime for its state and stores the answer under the instance ID. Nothing is returned,
// so a failure shows only as a warning.
void InstanceManager::checkpointCallback(const std::string& instanceID,
                                         const std::string& runtimeID) {
  auto& log = logger::GetLogger();
  runtime_service::CheckpointRequest req;
  req.set_checkpointid(instanceID);
  auto rsp = runtimeRPC_.Checkpoint(runtimeID, req);
  if (!rsp) {
    log.Warnf("%s", rsp.error());
    return;
  }
  // The call can succeed while the runtime reports a failure in its response. Returning here keeps
  // the state of such a response from replacing the one stored before.
  if (rsp->code() != 0) {
    log.Warnf("Checkpoint instance(%s) code:%s, msg:%s", instanceID,
              grpcutil::ErrorCodeName(rsp->code()), rsp->message());
    return;
  }
  if (Status st = storePut(instanceID, rsp->state()); !st) {
    log.Warnf("%s", st.error());
    return;
  }
  log.Infof("checkpoint successful. instance(%s)", instanceID);
}

// The instance's dispatcher must exist before this call. Otherwise the callback is dropped, and
// the caller learns of it only through the log.
void InstanceManager::registerCheckpoint(const std::string& instanceID,
                                         std::function<void()> checkpoint) {
  auto d = dispatchers_.GetDispatcher(instanceID);
  if (!d) {
    logger::GetLogger().Warnf("not found dispatch for instance(%s), failed to registerCheckpoint",
                              instanceID);
    return;
  }
  d->RegisterCheckpoint(std::move(checkpoint));
}

}  // namespace taskweave::functionbus::proxy::instancemanager
