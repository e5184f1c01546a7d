#include "pkg/common/signals/signals.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "pkg/common/logger/async_sink.h"
#include "pkg/common/logger/log.h"

namespace taskweave::common::signals {
namespace {

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

std::atomic<bool> called{false};

}  // namespace

void BlockStopSignals() {
  sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

concurrency::StopSignal WaitForSignal() {
  if (called.exchange(true)) {
    logger::GetLogger().Fatalf("WaitForSignal called more than once");
  }
  // The caller's thread as well, in case main did not block them already; threads started
  // before that still receive the default action.
  BlockStopSignals();
  concurrency::StopSignal stop;
  // The waiter lives as long as the process, which always ends through _Exit: no one could
  // join it.
  std::thread([stop] {
    sigset_t set = StopSet();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    // Closing runs the stop callbacks on the closing thread. Close from a thread of its own, so
    // that a slow callback (a server's drain) cannot delay the exit at the second signal.
    std::thread([stop] { stop.Stop(); }).detach();
    while (sigwait(&set, &sig) != 0) {
    }
    (void)logger::GetLogger().Sync();
    logger::FlushAsyncSinks();
    std::_Exit(1);
  }).detach();
  return stop;
}

}  // namespace taskweave::common::signals
