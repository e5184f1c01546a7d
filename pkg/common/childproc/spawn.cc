#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "pkg/common/childproc/childproc.h"
#include "pkg/common/childproc/reaper.h"
#include "pkg/common/netutil/neterror.h"

namespace taskweave::common::childproc {

namespace {

// What the child reads: all of it is built before the clone, so the child only makes system
// calls. The child shares the parent's memory until execve; it writes nothing but its stack
// and, on failure, the error pipe.
struct ChildArgs {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;
  bool setpgid = false;
  bool noNewPrivs = false;
  uint64_t mask = 0;  // the signal mask the program starts with
  bool credential = false;
  uid_t uid = 0;
  gid_t gid = 0;
  const gid_t* groups = nullptr;
  size_t ngroups = 0;
  bool setNofile = false;
  struct rlimit nofile {};
  int fds[3] = {-1, -1, -1};  // the descriptor to put on 0, 1, 2; -1 keeps the parent's
  int errFd = -1;
};

// The kernel's struct sigaction on x86-64 and arm64, for the raw rt_sigaction call: the C
// library's wrapper (and a sanitizer's interceptor of it) would touch state shared with the
// parent.
struct KernelSigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  uint64_t mask;
};

[[noreturn]] __attribute__((no_sanitize_address, no_sanitize_thread, no_sanitize_undefined)) void
ChildFail(const ChildArgs* a, int err) {
  int v = err;
  (void)syscall(SYS_write, a->errFd, &v, sizeof v);
  for (;;) syscall(SYS_exit, 127);
}

__attribute__((no_sanitize_address, no_sanitize_thread, no_sanitize_undefined)) int ChildMain(
    void* p) {
  const auto* a = static_cast<const ChildArgs*>(p);
  // Default dispositions, then the program's mask (the parent blocked everything around the
  // clone).
  KernelSigaction dfl{nullptr, 0, nullptr, 0};
  for (int sig = 1; sig < 65; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    (void)syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof(uint64_t));
  }
  (void)syscall(SYS_rt_sigprocmask, SIG_SETMASK, &a->mask, nullptr, sizeof(uint64_t));

  if (a->setpgid && syscall(SYS_setpgid, 0, 0) < 0) ChildFail(a, errno);
  if (a->credential) {
    if (syscall(SYS_setgroups, a->ngroups, a->groups) < 0) ChildFail(a, errno);
    if (syscall(SYS_setgid, a->gid) < 0) ChildFail(a, errno);
    if (syscall(SYS_setuid, a->uid) < 0) ChildFail(a, errno);
  }
  if (a->noNewPrivs && syscall(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1UL, 0UL, 0UL, 0UL) < 0) {
    ChildFail(a, errno);
  }
  if (a->setNofile && syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, &a->nofile, nullptr) < 0) {
    ChildFail(a, errno);
  }
  // Move sources that sit on 0-2 out of the way first, so that no dup2 overwrites one still
  // needed; dup2 onto 0-2 then clears close-on-exec there.
  int fds[3] = {a->fds[0], a->fds[1], a->fds[2]};
  for (int& fd : fds) {
    if (fd >= 0 && fd < 3) {
      long moved = syscall(SYS_fcntl, fd, F_DUPFD_CLOEXEC, 3);
      if (moved < 0) ChildFail(a, errno);
      fd = static_cast<int>(moved);
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (fds[i] >= 0 && syscall(SYS_dup2, fds[i], i) < 0) ChildFail(a, errno);
  }
  // Nothing but 0-2 reaches the program; the error pipe closes itself at execve.
  const unsigned errFd = static_cast<unsigned>(a->errFd);
  if (errFd > 3) (void)syscall(SYS_close_range, 3U, errFd - 1, 0U);
  (void)syscall(SYS_close_range, errFd + 1, ~0U, 0U);
  if (a->dir != nullptr && syscall(SYS_chdir, a->dir) < 0) ChildFail(a, errno);
  (void)syscall(SYS_execve, a->path, a->argv, a->envp);
  ChildFail(a, errno);
}

// NULL-terminated vector of pointers into `strings`.
std::vector<char*> CVector(const std::vector<std::string>& strings) {
  std::vector<char*> v;
  v.reserve(strings.size() + 1);
  for (const auto& s : strings) v.push_back(const_cast<char*>(s.c_str()));
  v.push_back(nullptr);
  return v;
}

Error ForkExecError(const std::string& path, int err) {
  return Error("fork/exec " + path + ": " + netutil::ErrnoText(err));
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> MakePipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Fail("pipe2: " + netutil::ErrnoText(errno));
  return Pipe{UniqueFd(p[0]), UniqueFd(p[1])};
}

struct StartLimit {
  NofileLimit limit;
  StartLimit() {
    struct rlimit r {};
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0) limit = {r.rlim_cur, r.rlim_max};
  }
};
// Read before main, before the process may raise its own limit.
const StartLimit startLimit;

constexpr size_t kChildStack = 64 * 1024;

}  // namespace

NofileLimit OriginalNofileLimit() { return startLimit.limit; }

void BlockChildSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Result<Child> Spawn(const SpawnOptions& options) {
  Reaper& reaper = Reaper::Default();
  return Spawn(options, reaper);
}

Result<Child> Spawn(const SpawnOptions& options, Reaper& reaper) {
  if (options.path.empty()) return Fail(ForkExecError(options.path, ENOENT));
  if (auto started = reaper.Start(); !started) return Fail(started.error());

  Child child;
  ChildArgs args;
  std::vector<char*> argv = CVector(options.argv);
  std::vector<char*> envp = CVector(options.env);
  args.path = options.path.c_str();
  args.argv = argv.data();
  args.envp = envp.data();
  args.dir = options.dir.empty() ? nullptr : options.dir.c_str();
  args.setpgid = options.newProcessGroup;
  args.noNewPrivs = options.noNewPrivileges;
  if (options.blockStopSignals) {
    args.mask = (uint64_t{1} << (SIGINT - 1)) | (uint64_t{1} << (SIGTERM - 1));
  }
  std::vector<gid_t> groups;
  if (options.credential) {
    args.credential = true;
    args.uid = options.credential->uid;
    args.gid = options.credential->gid;
    groups.assign(options.credential->groups.begin(), options.credential->groups.end());
    args.groups = groups.data();
    args.ngroups = groups.size();
  }
  struct rlimit current {};
  if (::getrlimit(RLIMIT_NOFILE, &current) == 0 && startLimit.limit.hard != 0 &&
      (current.rlim_cur != startLimit.limit.soft || current.rlim_max != startLimit.limit.hard)) {
    args.setNofile = true;
    args.nofile.rlim_cur = startLimit.limit.soft;
    args.nofile.rlim_max = startLimit.limit.hard;
  }

  // The child's ends stay in this scope and are closed when Spawn returns.
  UniqueFd childEnds[3];
  UniqueFd devNull;
  const Stdio modes[3] = {options.stdinMode, options.stdoutMode, options.stderrMode};
  UniqueFd* parentEnds[3] = {&child.stdinPipe, &child.stdoutPipe, &child.stderrPipe};
  for (int i = 0; i < 3; ++i) {
    switch (modes[i]) {
      case Stdio::kInherit:
        break;
      case Stdio::kNull:
        if (!devNull.Valid()) {
          devNull = UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
          if (!devNull.Valid()) return Fail("open /dev/null: " + netutil::ErrnoText(errno));
        }
        args.fds[i] = devNull.Get();
        break;
      case Stdio::kPipe: {
        auto p = MakePipe();
        if (!p) return Fail(p.error());
        if (i == 0) {
          childEnds[i] = std::move(p->read);
          *parentEnds[i] = std::move(p->write);
        } else {
          childEnds[i] = std::move(p->write);
          *parentEnds[i] = std::move(p->read);
        }
        args.fds[i] = childEnds[i].Get();
        break;
      }
    }
  }
  auto errPipe = MakePipe();
  if (!errPipe) return Fail(errPipe.error());
  args.errFd = errPipe->write.Get();

  void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return Fail(ForkExecError(options.path, errno));

  auto record = std::make_shared<ExitRecord>();
  int pidfd = -1;
  pid_t pid;
  int cloneErr = 0;
  {
    // Registered under the gate, before a drain can look for it.
    std::shared_lock gate(reaper.gate_);
    // Every signal stays blocked in the child until it has reset the dispositions.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer cannot follow a child sharing this thread's memory: fork instead.
    pid = ::fork();
    if (pid == 0) ChildMain(&args);
    cloneErr = errno;
    if (pid > 0) pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0U));
#else
    pid = ::clone(ChildMain, static_cast<char*>(stack) + kChildStack,
                  CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &args, &pidfd);
    cloneErr = errno;
#endif
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid > 0) reaper.Register(pid, record);
  }
  ::munmap(stack, kChildStack);
  if (pid <= 0) return Fail(ForkExecError(options.path, cloneErr));

  child.pid_ = pid;
  child.pgid_ = options.newProcessGroup ? pid : 0;
  child.pidfd_ = std::make_shared<UniqueFd>(pidfd);
  child.exit_ = record;
  child.reaper_ = &reaper;

  (void)errPipe->write.Reset();
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(errPipe->read.Get(), &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    // The child has exited with 127; the reaper collects it.
    return Fail(ForkExecError(options.path, childErr));
  }
  return child;
}

Status Child::Signal(int sig) const {
  if (exit_ == nullptr) return Fail("os: process not initialized");
  if (exit_->Done()) return Fail("os: process already finished");
  if (syscall(SYS_pidfd_send_signal, pidfd_->Get(), sig, nullptr, 0U) != 0) {
    if (errno == ESRCH) return Fail("os: process already finished");
    return Fail(netutil::ErrnoText(errno));
  }
  return Ok();
}

Status Child::SignalGroup(int sig) const {
  if (pgid_ == 0) return Signal(sig);
  int err = 0;
  if (!reaper_->SignalGroupIfAlive(pgid_, *exit_, sig, &err)) {
    return Fail("os: process already finished");
  }
  if (err != 0 && err != ESRCH) return Fail(netutil::ErrnoText(err));
  return Ok();
}

}  // namespace taskweave::common::childproc
