// The admin's back-end clients, made once at start: the repository, the frontend (when its
// address is set), the log store, the metrics store (when its address is set) and the worker
// manager, in that order; the first failure is logged and returned.
#pragma once

#include "pkg/admin/config/config.h"
#include "pkg/common/result/result.h"

namespace taskweave::admin::service {

Status InitService(const config::Config& cfg);

}  // namespace taskweave::admin::service
