// Settings: the fixed durations of the bus Parts in one record, so that a test can shorten them
// or run them on a fake clock. The defaults are the system's; the two that the task
// configuration sets (future_ttl, call_timeout) are written when it is loaded. Written during
// start-up only and read afterwards without a lock.
#pragma once

#include <array>
#include <chrono>

namespace taskweave::functionbus::common {

struct Settings {
  using Duration = std::chrono::nanoseconds;

  // Time-outs of the three tries of an etcd operation, and the pause after a failed one.
  std::array<Duration, 3> etcdTryTimeouts{std::chrono::seconds(5), std::chrono::seconds(10),
                                          std::chrono::seconds(15)};
  Duration etcdRetryPause = std::chrono::milliseconds(100);
  // Time-out of the single read of GetKVFromEtcd.
  Duration etcdReadTimeout = std::chrono::seconds(5);
  // Pause of a dispatched request after a failed try.
  Duration dispatchRetryPause = std::chrono::seconds(3);
  // Time without a request in flight after which a Running instance becomes Idle.
  Duration idleTime = std::chrono::seconds(60);
  // How long a future outlives its response ("future_ttl").
  Duration futureTTL = std::chrono::seconds(900);
  // The longest wait for the status of an instance that is still being created
  // ("call_timeout" after its normalisation).
  Duration statusWaitTimeout = std::chrono::seconds(6000);
  // Period of the memory guard's sampler.
  Duration memSamplePeriod = std::chrono::seconds(1);
};

}  // namespace taskweave::functionbus::common
