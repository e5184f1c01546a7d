#include "pkg/frontend-invoke/constant/config.h"
#include "pkg/frontend-invoke/instancepool/faas_scheduler.h"
#include "pkg/frontend-invoke/instancepool/instance_cache.h"

namespace taskweave::frontend_invoke::instancepool {

InstanceProvider& GetInstanceProvider() {
  static InstanceCache* cache = [] {
    CacheOptions o;
    o.slaQuotaMs = constant::GetConfig().SLAQuota;
    // The provider is process-wide and never destroyed; the cache shares it without owning it.
    std::shared_ptr<InstanceProvider> leases(&GetFaaSSchedulerProvider(), [](InstanceProvider*) {});
    return new InstanceCache(std::move(leases), o);
  }();
  return *cache;
}

}  // namespace taskweave::frontend_invoke::instancepool
