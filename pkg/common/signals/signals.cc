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

// The thread that waits for the signals and the one that closes the stop channel. The process
// normally ends through _Exit, with both still there; at an ordinary exit the destructor wakes
// the waiter and joins both.
struct Waiter {
  std::atomic<bool> leaving{false};
  std::thread waiting;
  std::thread closing;  // written by the waiting thread

  ~Waiter() {
    if (!waiting.joinable()) return;
    leaving.store(true);
    // The signal is blocked everywhere: sigwait takes it on the waiting thread.
    pthread_kill(waiting.native_handle(), SIGTERM);
    waiting.join();
    if (closing.joinable()) closing.join();
  }
};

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
  static Waiter waiter;
  waiter.waiting = std::thread([stop] {
    sigset_t set = StopSet();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    if (waiter.leaving.load()) return;
    // Closing runs the stop callbacks on the closing thread. Close from a thread of its own, so
    // that a slow callback (a server's drain) cannot delay the exit at the second signal.
    waiter.closing = std::thread([stop] { stop.Stop(); });
    while (sigwait(&set, &sig) != 0) {
    }
    if (waiter.leaving.load()) return;
    (void)logger::GetLogger().Sync();
    logger::FlushAsyncSinks();
    std::_Exit(1);
  });
  return stop;
}

}  // namespace taskweave::common::signals
