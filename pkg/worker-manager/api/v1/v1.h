// Version 1 of the worker manager's REST API: the function routes under "/worker-manager/v1"
// (then "/{tenant}" when tenants are enabled) and "/functions".
#pragma once

#include <memory>
#include <string>

#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/httpserver/router.h"
#include "pkg/common/result/result.h"
#include "pkg/worker-manager/api/v1/router/router.h"

namespace taskweave::worker_manager::api::v1 {

inline constexpr std::string_view kBasePath = "/worker-manager/v1";
inline constexpr std::string_view kTenantBasePath = "/worker-manager/v1/{tenant}";

struct APIV1 {
  std::shared_ptr<router::FunctionAPI> FunctionManager;
  std::string Version = "v1";

  // Registers the function routes; always succeeds.
  Status RegisterAPI(common::httpserver::Router& r);
};

Result<APIV1> NewAPIV1(const router::APIOptions& options, common::concurrency::StopSignal stop,
                       router::FunctionAPIHooks hooks);

}  // namespace taskweave::worker_manager::api::v1
