// GetEnvs: the check of the environment values that every bus Part uses.
#pragma once

#include "pkg/common/result/result.h"
#include "pkg/functionbus/common/bus_context.h"

namespace taskweave::functionbus::proxy::internal {

// HOST_IP and POD_IP must be IP addresses and HOSTNAME must be set; the first failure is the
// error.
taskweave::Status GetEnvs(const common::BusContext& ctx = common::BusContext::Process());

}  // namespace taskweave::functionbus::proxy::internal
