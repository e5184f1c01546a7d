/*
 * Chooses the route prefix from the tenant option and builds the function API under it. A router
 * learns of the routes only when RegisterAPI is called on the result.
 */
#include "pkg/worker-manager/api/v1/v1.h"

#include <utility>

#include "pkg/common/logger/log.h"

namespace taskweave::worker_manager::api::v1 {

using common::logger::GetLogger;

Status APIV1::RegisterAPI(common::httpserver::Router& r) {
  GetLogger().Infof("register faasFunctionAPI");
  FunctionManager->RegisterAPI(r);
  return Ok();
}

Result<APIV1> NewAPIV1(const router::APIOptions& options, common::concurrency::StopSignal stop,
                       router::FunctionAPIHooks hooks) {
  std::string prefix(kBasePath);
  if (options.EnableTenant) {
    GetLogger().Infof("enable tenant...");
    prefix = std::string(kTenantBasePath);
  }
  // With tenants enabled the create route is
  // "/worker-manager/v1/{tenant}/functions/worker/create"; the prefix stays fixed for the life of
  // this API.
  auto api = router::NewFaaSFunctionAPI(prefix, options, std::move(stop), std::move(hooks));
  if (!api) {
    GetLogger().Errorf("failed to create faasfunction api, error: %s", api.error().Text());
    return Fail(api.error());
  }
  APIV1 out;
  out.FunctionManager = std::move(*api);
  return out;
}

}  // namespace taskweave::worker_manager::api::v1
