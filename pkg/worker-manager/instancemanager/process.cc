#include "pkg/worker-manager/instancemanager/process.h"

#include <mutex>
#include <utility>

#include "pkg/common/logger/log.h"
#include "pkg/worker-manager/cache/instancecache/instancecache.h"
#include "pkg/worker-manager/config/config.h"
#include "pkg/worker-manager/instancemanager/legacyinsmgr/legacyinsmgr.h"
#include "pkg/worker-manager/workeradaptor/k8sadaptor.h"

namespace taskweave::worker_manager::instancemanager {

namespace {

using common::logger::GetLogger;

constexpr int kSharedPodCapability = 2;

std::mutex processMu;
std::unique_ptr<InstanceManager>& Slot() {
  static auto* slot = new std::unique_ptr<InstanceManager>();
  return *slot;
}

}  // namespace

Status InitInstanceManager(common::concurrency::StopSignal stop, GlobalServerStart globalServer,
                           const SharedPodFactory& sharedPod) {
  auto cfg = config::GetConfig();
  if (!cfg) {
    GetLogger().Errorf("failed to get cfg error %s", cfg.error().Text());
    return Fail("failed to get cfg error " + cfg.error().Text());
  }
  auto* adaptor = workeradaptor::ProcessWorkerAdaptor();
  auto* instances = cache::instancecache::ProcessInstanceCache();
  if (adaptor == nullptr) return Fail("failed to get worker adaptor");
  if (instances == nullptr) return Fail("failed to get instance cache");
  {
    std::lock_guard lock(processMu);
    if (Slot() != nullptr) return Ok();
  }
  std::unique_ptr<InstanceManager> made;
  if (cfg->FunctionCapability == kSharedPodCapability) {
    if (!sharedPod) return Fail("shared-pod instance manager is not available");
    auto m = sharedPod(SharedPodDeps{adaptor, instances, std::move(globalServer), stop});
    if (!m) return Fail(m.error());
    made = std::move(*m);
  } else {
    legacyinsmgr::LegacyInstanceManager::Options o;
    o.globalServer = std::move(globalServer);
    made = std::make_unique<legacyinsmgr::LegacyInstanceManager>(adaptor, instances, std::move(o));
  }
  std::lock_guard lock(processMu);
  if (Slot() == nullptr) Slot() = std::move(made);
  return Ok();
}

InstanceManager* ProcessInstanceManager() {
  std::lock_guard lock(processMu);
  return Slot().get();
}

std::unique_ptr<InstanceManager> SetProcessInstanceManagerForTest(
    std::unique_ptr<InstanceManager> manager) {
  std::lock_guard lock(processMu);
  std::swap(Slot(), manager);
  return manager;
}

}  // namespace taskweave::worker_manager::instancemanager
