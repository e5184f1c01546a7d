/*
 * Runs a child to its end and returns what it wrote to stdout, bounded in time and size. It reads
 * until end of file, then waits for the exit status, and both phases share one deadline: with 1000
 * ms allowed and 700 used for reading, 300 remain. On a breach the child's whole group is killed
 * and collected before the error is returned.
 */
#include "pkg/common/childproc/output.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/common/childproc/reaper.h"

namespace taskweave::common::childproc {

Result<std::string> Output(SpawnOptions o, const OutputLimits& limits) {
  // A group of its own lets the kill reach the child's descendants too, which could otherwise keep
  // running with the pipe open.
  o.newProcessGroup = true;
  o.stdoutMode = Stdio::kPipe;
  auto child = limits.reaper != nullptr ? Spawn(o, *limits.reaper) : Spawn(o);
  if (!child) return Fail(child.error());

  const std::string timedOut = "timed out after " + std::to_string(limits.timeout.count()) + "ms";
  std::string output;
  std::string failure;
  const auto deadline = std::chrono::steady_clock::now() + limits.timeout;
  char buf[16384];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      failure = timedOut;
      break;
    }
    pollfd p{child->stdoutPipe.Get(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) continue;  // the deadline check above ends it
    ssize_t n = ::read(child->stdoutPipe.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, static_cast<std::size_t>(n));
    // Checked after the append, so exactly maxOutput bytes still pass.
    if (output.size() > limits.maxOutput) {
      failure = "output exceeds " + std::to_string(limits.maxOutput) + " bytes";
      break;
    }
  }
  if (!failure.empty()) {
    (void)child->SignalGroup(SIGKILL);
    (void)child->Exit()->Wait();
    return Fail(failure);
  }
  (void)child->stdoutPipe.Reset();
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // A child can close stdout and keep running, so end of file does not prove that it has ended.
  auto status = child->Exit()->WaitFor(std::max(left, std::chrono::milliseconds(0)));
  if (!status) {
    (void)child->SignalGroup(SIGKILL);
    (void)child->Exit()->Wait();
    return Fail(timedOut);
  }
  if (!status->Success()) return Fail(status->String());
  return output;
}

}  // namespace taskweave::common::childproc
