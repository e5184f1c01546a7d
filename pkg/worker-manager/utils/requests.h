// Header and route readers of the worker manager's REST requests.
#pragma once

#include <string>

#include "pkg/common/result/result.h"

namespace taskweave::common::httpserver {
class Request;
}

namespace taskweave::worker_manager::utils {

// "X-Call-Type", or "get" when empty or missing.
std::string GetType(const common::httpserver::Request& r);
std::string GetTraceID(const common::httpserver::Request& r);      // "X-Trace-ID"
std::string GetTenantID(const common::httpserver::Request& r);     // "X-Tenant-ID"
std::string GetBusinessID(const common::httpserver::Request& r);   // "X-Business-ID"
std::string GetTriggerFlag(const common::httpserver::Request& r);  // "X-Trigger-Flag"
// The route's path variable "tenant", or "default".
std::string Tenant2Namespace(const common::httpserver::Request& r);
// "X-Force-Deploy" as a boolean; a missing or other value is an error.
Result<bool> GetForceDeploy(const common::httpserver::Request& r);

}  // namespace taskweave::worker_manager::utils
