/*
 * Runs a listen attempt repeatedly, pausing after each failure, until one succeeds, a stop is
 * requested or the attempts run out.
 */
#include "pkg/common/netutil/netutil.h"

#include <condition_variable>
#include <mutex>

#include "pkg/common/logger/log.h"

namespace taskweave::common::netutil {

Status RetryListen(const std::function<Status()>& attempt, std::string_view address,
                   const ListenRetryOptions& options) {
  auto& log = logger::GetLogger();
  // Returned unchanged when no attempt runs: a stop before the first one, or an attempt count
  // below 1.
  Error last("listen of " + std::string(address) + " stopped");
  std::mutex mu;
  std::condition_variable_any cv;
  for (int i = 0; i < options.attempts; ++i) {
    if (options.stop.stop_requested()) return Fail(std::move(last));
    Status st = attempt();
    if (st) return Ok();
    last = std::move(st).error();
    log.Errorf("failed to listen address %s for %d times, error: %s", address, i, last);
    if (options.sleep) {
      options.sleep(options.pause);
    } else {
      std::unique_lock lock(mu);
      // The predicate is never true, so only the timeout or a stop request ends this wait.
      cv.wait_for(lock, options.stop, options.pause, [] { return false; });
    }
  }
  log.Errorf("failed to listen address %s, error: try %d times that have reached max retry times",
             address, options.attempts);
  return Fail(std::move(last));
}

}  // namespace taskweave::common::netutil
