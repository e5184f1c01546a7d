/*
 * Applies worker events from etcd to the worker cache. HandleEvent rejects other kinds and picks
 * Add or Delete by the event type; both derive the worker ID from the key, and Add also decodes
 * the value. A key without a worker ID or an undecodable value is returned as an error, with the
 * cache untouched.
 */
#include "pkg/worker-manager/reactor/etcdhandler/workerhandler.h"

#include <variant>

#include "pkg/common/etcdkey/etcdkey.h"
#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/types/registrations.h"
#include "pkg/worker-manager/utils/kube.h"
#include "pkg/worker-manager/utils/utils.h"

namespace taskweave::worker_manager::reactor::etcdhandler {

namespace {

namespace etcd3 = common::etcd3;
using common::etcdkey::AnonymizeTenantCommonEtcdKey;
using common::logger::GetLogger;

}  // namespace

Status WorkerHandler::HandleEvent(const eventsource::Event& event) {
  if (event.Kind != eventsource::kKindWorker) return Fail("failed to match");
  GetLogger().Infof("process worker event, type %s, key %s", event.EventType,
                    AnonymizeTenantCommonEtcdKey(event.KeyRef));
  if (event.EventType == eventsource::kEventAdded) return Add(event);
  if (event.EventType == eventsource::kEventDeleted) return Delete(event);
  // An unknown type is logged and reported as success, not as a failure.
  GetLogger().Warnf("unsupported event type %s", event.EventType);
  return Ok();
}

Status WorkerHandler::Add(const eventsource::Event& event) {
  auto& log = GetLogger();
  // The anonymised key is for the log lines only; the worker ID has to come from the raw key.
  const std::string key = AnonymizeTenantCommonEtcdKey(event.KeyRef);
  const std::string workerID = utils::GetWorkerIDByEtcdKey(event.KeyRef);
  if (workerID.empty()) {
    log.Errorf("failed to get workerID from event key %s", key);
    return Fail("invalid worker key");
  }
  const auto* watched = std::get_if<etcd3::Event>(&event.Object);
  if (watched == nullptr) {
    log.Errorf("failed to get worker data from event key %s", key);
    return Fail("invalid worker data");
  }
  auto data = common::jsoncodec::Unmarshal<common::types::InnerWorkerData>(watched->Value);
  if (!data) {
    log.Errorf("failed to unmarshal worker data from event key %s", key);
    return Fail("invalid worker data");
  }
  // Reached only after the key, the variant and the JSON have passed, so a bad put changes nothing
  // in the cache.
  workerCache_->AddWorker(utils::GenerateWorkerInstanceFromEtcd(workerID, *data));
  return Ok();
}

Status WorkerHandler::Delete(const eventsource::Event& event) {
  const std::string workerID = utils::GetWorkerIDByEtcdKey(event.KeyRef);
  // Stopping here keeps DelWorker from being called with an empty ID.
  if (workerID.empty()) {
    GetLogger().Errorf("failed to get workerID from event key %s",
                       AnonymizeTenantCommonEtcdKey(event.KeyRef));
    return Fail("invalid worker key");
  }
  workerCache_->DelWorker(workerID);
  return Ok();
}

}  // namespace taskweave::worker_manager::reactor::etcdhandler
