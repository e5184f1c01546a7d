/*
 * Maps a deleted bus route back to the cached instance it belonged to and terminates that instance
 * through the instance manager. RoutedInstance takes the service and function name from the key,
 * fetches candidates with them and picks the one whose own route equals the key. Finding none is a
 * normal outcome and ends as success; a failed termination is logged and returned.
 */
#include "pkg/worker-manager/reactor/etcdhandler/instanceroutehandler.h"

#include <string>

#include "pkg/common/etcdkey/etcdkey.h"
#include "pkg/common/logger/log.h"
#include "pkg/worker-manager/cache/instancecache/instancecache.h"

namespace taskweave::worker_manager::reactor::etcdhandler {

namespace {

using common::etcdkey::AnonymizeTenantCommonEtcdKey;
using common::logger::GetLogger;

// The cached instance whose bus route is key, or null.
cache::FunctionInstancePtr RoutedInstance(instancemanager::InstanceManager& manager,
                                          const std::string& key) {
  common::etcdkey::WorkerInstanceKey parts;
  if (!parts.ParseFrom(key)) return nullptr;
  // A route's last part is the bare instance ID; the records of the worker manager are
  // ZONE-#-POD-#-ID.
  if (parts.Instance.find("-#-") != std::string::npos) return nullptr;
  // The function segment is "0-<service>-<name>".
  const auto first = parts.Function.find('-');
  // A missing first hyphen carries npos over, so one check covers both cases. With "0-svc-my-fn"
  // the hyphens sit at 1 and 5, giving service "svc" and name "my-fn": later hyphens stay in the
  // name.
  const auto second = first == std::string::npos ? first : parts.Function.find('-', first + 1);
  if (second == std::string::npos) return nullptr;
  const std::string service = parts.Function.substr(first + 1, second - first - 1);
  const std::string name = parts.Function.substr(second + 1);
  for (const auto& ins : manager.GetInstanceByServiceID(service, name)) {
    // Service and name only narrow the search; the comparison of the full key decides, so
    // instances that share both but have another route are left alone.
    if (ins != nullptr &&
        cache::instancecache::GenerateBusRouteETCDKey(ins->FuncMeta, ins.get()) == key) {
      return ins;
    }
  }
  return nullptr;
}

}  // namespace

Status InstanceRouteHandler::HandleEvent(const eventsource::Event& event) {
  if (event.Kind != eventsource::kKindInstanceRoute) return Fail("failed to match");
  // Without an instance manager there is nothing to act on, so even a deletion succeeds.
  if (event.EventType != eventsource::kEventDeleted || instanceManager_ == nullptr) return Ok();
  auto ins = RoutedInstance(*instanceManager_, event.KeyRef);
  if (ins == nullptr) return Ok();
  GetLogger().Infof("the route %s of instance %s is gone, deleting the instance",
                    AnonymizeTenantCommonEtcdKey(event.KeyRef), ins->InstanceID);
  apis::faasfunction::ScaleDownRequest req;
  req.FuncSvc.FuncMeta = ins->FuncMeta;
  req.InstanceID = ins->InstanceID;
  req.ForceDelete = true;
  Status st = instanceManager_->TerminateInstance(req).second;
  if (!st) {
    GetLogger().Errorf("failed to delete instance %s whose route is gone: %s", ins->InstanceID,
                       st.error().Text());
    return st;
  }
  return Ok();
}

}  // namespace taskweave::worker_manager::reactor::etcdhandler
