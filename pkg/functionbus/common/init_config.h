// InitConfig: loads the main bus configuration file into the context's record.
#pragma once

#include <string>

#include "pkg/common/result/result.h"
#include "pkg/functionbus/common/bus_context.h"

namespace taskweave::functionbus::common {

// Reads the file, decodes it over the record (present keys replace, absent keys stay), takes
// the etcd TLS files from "mutualTLSConfig" when "sslEnable" is set, validates, prints
// "AuthenticationEnable: <value>" and sets the invocation rate limiter.
taskweave::Status InitConfig(const std::string& configPath,
                             BusContext& ctx = BusContext::Process());

}  // namespace taskweave::functionbus::common
