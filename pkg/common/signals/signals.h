// Stop on signal. BlockStopSignals() must be called at the top of main, before any thread
// starts, so that SIGINT and SIGTERM are blocked in every thread and only the waiting thread
// receives them. WaitForSignal() starts that thread and returns the stop channel: the first
// signal closes it, a second one ends the process with status 1.
#pragma once

#include "pkg/common/concurrency/stop_signal.h"

namespace taskweave::common::signals {

// Blocks SIGINT and SIGTERM in the calling thread (and so in threads it starts later).
void BlockStopSignals();

// Called once per process; a second call is a fatal programming error. Returns the stop
// channel that the first SIGINT or SIGTERM closes.
concurrency::StopSignal WaitForSignal();

}  // namespace taskweave::common::signals
