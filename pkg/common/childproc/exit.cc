/*
 * Turns an exit status into text and carries it from the one who collects the child to those who
 * wait for it. Set stores the status under the record's mutex and wakes the waiters; Wait, WaitFor
 * and Done look at the same flag under that mutex. Once the flag is set it stays set, so later
 * calls return at once.
 */
#include <string>

#include "pkg/common/childproc/childproc.h"

namespace taskweave::common::childproc {

namespace {

// Go's names of the Linux signals.
const char* const kSignalNames[] = {
    nullptr,
    "hangup",
    "interrupt",
    "quit",
    "illegal instruction",
    "trace/breakpoint trap",
    "aborted",
    "bus error",
    "floating point exception",
    "killed",
    "user defined signal 1",
    "segmentation fault",
    "user defined signal 2",
    "broken pipe",
    "alarm clock",
    "terminated",
    "stack fault",
    "child exited",
    "continued",
    "stopped (signal)",
    "stopped",
    "stopped (tty input)",
    "stopped (tty output)",
    "urgent I/O condition",
    "CPU time limit exceeded",
    "file size limit exceeded",
    "virtual timer expired",
    "profiling timer expired",
    "window changed",
    "I/O possible",
    "power failure",
    "bad system call",
};

}  // namespace

std::string ExitStatus::String() const {
  std::string out;
  if (!signaled) {
    out = "exit status " + std::to_string(code);
  } else if (signal > 0 && signal < static_cast<int>(std::size(kSignalNames))) {
    out = std::string("signal: ") + kSignalNames[signal];
  } else {
    // Covers numbers outside the table, which ends at 31: signal 34 reads "signal: signal 34".
    out = "signal: signal " + std::to_string(signal);
  }
  if (coreDumped) out += " (core dumped)";
  return out;
}

ExitStatus ExitRecord::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return done_; });
  return status_;
}

std::optional<ExitStatus> ExitRecord::WaitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return done_; })) return std::nullopt;
  return status_;
}

bool ExitRecord::Done() const {
  std::lock_guard lock(mu_);
  return done_;
}

void ExitRecord::Set(const ExitStatus& s) {
  {
    std::lock_guard lock(mu_);
    // The first status stands; a second call changes nothing and wakes nobody.
    if (done_) return;
    status_ = s;
    done_ = true;
  }
  cv_.notify_all();
}

}  // namespace taskweave::common::childproc
