// The repository's background clean-up: package objects marked uncontrolled for more than five
// minutes are deleted, then their marks; it runs at start and 24 hours after each run ends.
#pragma once

#include <chrono>
#include <functional>

#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/concurrency/timer_service.h"
#include "pkg/function-repository/server/context.h"

namespace taskweave::function_repository::service {

struct CronOptions {
  common::concurrency::TimerService* timers = nullptr;  // wakes the next run; required, started
  std::chrono::nanoseconds interval = std::chrono::hours(24);
  const server::Parts* parts = nullptr;  // what the clean-up uses; required unless run is given
  std::function<void()> run;             // empty: DeleteUncontrolledPackages over parts
};

// Runs in the calling thread until stop closes; a run in progress is not interrupted.
void CRON(common::concurrency::StopSignal stop, CronOptions options);

// One clean-up run. A still referenced object (by a function version or a layer of the mark's
// tenant) is kept and only its mark goes.
void DeleteUncontrolledPackages(const server::Parts& parts);

}  // namespace taskweave::function_repository::service
