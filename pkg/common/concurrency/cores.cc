/*
 * Counts the CPUs in the affinity mask, falling back to the hardware's count, then to 1.
 */
#include "pkg/common/concurrency/cores.h"

#include <sched.h>

#include <thread>

namespace taskweave::common::concurrency {

unsigned AllowedCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  // hardware_concurrency() returns 0 when it cannot tell.
  return hw > 0 ? hw : 1;
}

}  // namespace taskweave::common::concurrency
