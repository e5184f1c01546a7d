/*
 * Collects ended children on one thread and fills the ExitRecord registered for each pid. SIGCHLD
 * arrives as data on a signalfd and wakes the loop, and each wake drains the ended children
 * against the pid table. Locks are taken in the order gate_, then mu_, as a spawn does when it
 * registers. An eventfd breaks the otherwise endless poll when the thread must stop.
 */
#include "pkg/common/childproc/reaper.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "pkg/common/netutil/neterror.h"

namespace taskweave::common::childproc {

namespace {

ExitStatus FromSiginfo(const siginfo_t& si) {
  ExitStatus s;
  switch (si.si_code) {
    case CLD_EXITED:
      s.code = si.si_status;
      break;
    case CLD_KILLED:
    case CLD_DUMPED:
      s.signaled = true;
      s.code = -1;
      s.signal = si.si_status;
      s.coreDumped = si.si_code == CLD_DUMPED;
      break;
    default:
      s.code = -1;
  }
  return s;
}

// The status word wait(2) would have given.
int RawWaitStatus(const siginfo_t& si) {
  // An exit with 3 gives 3 << 8 = 768, death by signal 9 gives 9, and signal 11 with a core dump
  // gives 11 | 0x80 = 139.
  switch (si.si_code) {
    case CLD_EXITED:
      return (si.si_status & 0xff) << 8;
    case CLD_KILLED:
      return si.si_status & 0x7f;
    case CLD_DUMPED:
      return (si.si_status & 0x7f) | 0x80;
    default:
      return 0;
  }
}

}  // namespace

Reaper::Reaper() : Reaper(Options{}) {}
Reaper::Reaper(Options options) : options_(options) {}

Reaper::~Reaper() { Stop(); }

Reaper& Reaper::Default() {
  // Never destroyed: children may still end while static destructors run.
  static Reaper* reaper = new Reaper(Options{.reapUnregistered = true});
  return *reaper;
}

Status Reaper::Start() {
  std::lock_guard lock(startMu_);
  if (thread_.joinable()) return Ok();
  // The new thread inherits this mask. A thread with SIGCHLD unblocked could take the signal
  // itself, and it would not reach the signalfd.
  BlockChildSignal();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  signalFd_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signalFd_ < 0) return Fail("signalfd: " + netutil::ErrnoText(errno));
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) {
    ::close(signalFd_);
    signalFd_ = -1;
    return Fail("eventfd: " + netutil::ErrnoText(errno));
  }
  thread_ = std::jthread([this](const std::stop_token& stop) { Loop(stop); });
  return Ok();
}

void Reaper::Stop() {
  std::lock_guard lock(startMu_);
  if (!thread_.joinable()) return;
  thread_.request_stop();
  // The loop polls without a timeout, so the stop request alone would not wake it.
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  // The descriptors are closed only after the join, so the loop never polls a closed number.
  // thread_ is then no longer joinable, which lets Start run again.
  thread_.join();
  ::close(signalFd_);
  ::close(wakeFd_);
  signalFd_ = wakeFd_ = -1;
}

std::size_t Reaper::Pending() const {
  std::lock_guard lock(mu_);
  return children_.size();
}

void Reaper::Register(pid_t pid, std::shared_ptr<ExitRecord> record) {
  std::lock_guard lock(mu_);
  children_[pid] = std::move(record);
}

bool Reaper::SignalGroupIfAlive(pid_t pgid, const ExitRecord& record, int sig, int* err) {
  std::lock_guard lock(mu_);
  // Drain collects a child and marks its record under this same lock, so while the record is not
  // done this reaper has not released the leader's pid for reuse.
  if (record.Done()) return false;
  *err = ::kill(-pgid, sig) == 0 ? 0 : errno;
  return true;
}

void Reaper::Loop(const std::stop_token& stop) {
  // Children that ended before the thread started.
  Drain();
  pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  while (!stop.stop_requested()) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;
    // Signals coalesce: empty the queue, then collect every ended child.
    signalfd_siginfo info[16];
    while (::read(signalFd_, info, sizeof info) > 0) {
    }
    Drain();
  }
}

void Reaper::SetUnregisteredObserver(UnregisteredObserver observer) {
  std::lock_guard lock(observerMu_);
  observer_ =
      observer ? std::make_shared<const UnregisteredObserver>(std::move(observer)) : nullptr;
}

void Reaper::Drain() {
  // Without the gate, the P_ALL wait could take a child that is cloned but not yet registered, and
  // its record would never be filled.
  std::unique_lock gate(gate_);
  std::unique_lock lock(mu_);
  if (options_.reapUnregistered) {
    struct Collected {
      pid_t pid;
      ExitStatus status;
      int raw;
    };
    std::vector<Collected> others;
    for (;;) {
      siginfo_t si{};
      // A zero si_pid means that children remain but none has ended; with no children at all
      // waitid fails.
      if (::waitid(P_ALL, 0, &si, WEXITED | WNOHANG) != 0 || si.si_pid == 0) break;
      auto it = children_.find(si.si_pid);
      if (it == children_.end()) {
        unregistered_.fetch_add(1);
        others.push_back({si.si_pid, FromSiginfo(si), RawWaitStatus(si)});
        continue;
      }
      it->second->Set(FromSiginfo(si));
      children_.erase(it);
    }
    // Both locks are dropped before the observer runs, so it may call Pending or spawn a child
    // without deadlock.
    lock.unlock();
    gate.unlock();
    if (!others.empty()) {
      std::shared_ptr<const UnregisteredObserver> observer;
      {
        std::lock_guard olock(observerMu_);
        observer = observer_;
      }
      if (observer) {
        for (const auto& c : others) (*observer)(c.pid, c.status, c.raw);
      }
    }
    return;
  }
  // Waiting pid by pid leaves the children of other code to their own waits.
  for (auto it = children_.begin(); it != children_.end();) {
    siginfo_t si{};
    int rc = ::waitid(P_PID, static_cast<id_t>(it->first), &si, WEXITED | WNOHANG);
    if (rc == 0 && si.si_pid == it->first) {
      it->second->Set(FromSiginfo(si));
      it = children_.erase(it);
    } else if (rc != 0 && errno == ECHILD) {
      // Collected by someone else: the status is lost.
      it->second->Set(ExitStatus{false, -1, 0, false});
      it = children_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace taskweave::common::childproc
