// The number of cores this process may run on (its CPU affinity, e.g. under taskset or a
// container's cpuset), to size thread pools by; at least 1.
#pragma once

namespace taskweave::common::concurrency {

unsigned AllowedCores();

}  // namespace taskweave::common::concurrency
