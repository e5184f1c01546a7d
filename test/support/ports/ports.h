// Loopback TCP ports for test servers.
#pragma once

#include "pkg/common/result/result.h"

namespace taskweave::test::support::ports {

// A TCP port on 127.0.0.1 that nothing listens on at the time of the call.
Result<int> FreePort();

}  // namespace taskweave::test::support::ports
