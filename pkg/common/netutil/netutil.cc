#include "pkg/common/netutil/netutil.h"

#include <thread>

#include "pkg/common/logger/log.h"

namespace taskweave::common::netutil {

Status RetryListen(const std::function<Status()>& attempt, std::string_view address,
                   const ListenRetryOptions& options) {
  auto& log = logger::GetLogger();
  Error last("no listen attempt made");
  for (int i = 0; i < options.attempts; ++i) {
    Status st = attempt();
    if (st) return Ok();
    last = std::move(st).error();
    log.Errorf("failed to listen address %s for %d times, error: %s", address, i, last);
    if (options.sleep) {
      options.sleep(options.pause);
    } else {
      std::this_thread::sleep_for(options.pause);
    }
  }
  log.Errorf("failed to listen address %s, error: try %d times that have reached max retry times",
             address, options.attempts);
  return Fail(std::move(last));
}

}  // namespace taskweave::common::netutil
