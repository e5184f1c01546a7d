// The one way this system starts a child process, and the one place that collects it.
//
//   childproc::SpawnOptions o;
//   o.path = "/usr/bin/python3"; o.argv = {o.path, "-u", "server.py"}; o.env = {"A=1"};
//   o.stdout = childproc::Stdio::kPipe;
//   auto child = childproc::Spawn(o);          // Result<Child>
//   auto exit = child->Exit()->Wait();          // "exit status 0"
//
// Everything the child needs (argument and environment vectors, file descriptors, the
// credential and limit values) is built in the parent before the clone; the child runs only
// raw system calls: default dispositions and an empty signal mask, setpgid, the credential
// drop (setgroups, setgid, setuid), no_new_privs when asked, the original RLIMIT_NOFILE, dup2 onto
// 0-2, close_range from 3 up, chdir after the drop, execve. A failure in the child comes back
// through a close-on-exec pipe as "fork/exec <path>: <error>".
//
// Every spawned child is registered with the process's Reaper before it can be collected; the
// reaper thread waits on SIGCHLD through a signalfd and fills each ended child's ExitRecord,
// which any number of threads may wait on. SIGCHLD must be blocked in every thread (call
// BlockChildSignal() at the top of main, before any thread starts).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/common/result/result.h"
#include "pkg/common/utils/unique_fd.h"

namespace taskweave::common::childproc {

// Blocks SIGCHLD in the calling thread (and so in the threads it starts later).
void BlockChildSignal();

// An owned file descriptor, closed at destruction.
using UniqueFd = common::utils::UniqueFd;

// How the child ended, in the words of Go's ProcessState.String().
struct ExitStatus {
  bool signaled = false;
  int code = 0;    // the exit code when not signaled, else -1
  int signal = 0;  // the signal number when signaled
  bool coreDumped = false;
  bool Success() const { return !signaled && code == 0; }
  // "exit status 2", "signal: killed", "signal: segmentation fault (core dumped)".
  std::string String() const;
};

// The exit record of one child: filled once by the reaper; any number of threads may wait on it.
class ExitRecord {
 public:
  // Blocks until the child has been collected.
  ExitStatus Wait() const;
  // Waits at most `timeout`; the status once collected, else nothing.
  std::optional<ExitStatus> WaitFor(std::chrono::milliseconds timeout) const;
  bool Done() const;

 private:
  friend class Reaper;
  void Set(const ExitStatus& s);
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = false;
  ExitStatus status_;
};

enum class Stdio {
  kInherit,  // the parent's descriptor
  kNull,     // /dev/null
  kPipe,     // a pipe whose other end the Child holds
};

struct Credential {
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> groups;  // supplementary groups (empty: none)
};

struct SpawnOptions {
  std::string path;               // the program, as execve takes it
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // the whole environment, "NAME=value" each
  std::string dir;                // working directory, entered after the credential drop
  std::optional<Credential> credential;
  bool newProcessGroup = false;  // the child leads a group of its own
  bool noNewPrivileges = false;  // execve grants no privileges (set-user-ID bits, capabilities)
  // The program starts with SIGINT and SIGTERM blocked, for one that waits for them itself: a
  // stop sent while it is still loading stays pending instead of killing it.
  bool blockStopSignals = false;
  Stdio stdinMode = Stdio::kNull;
  Stdio stdoutMode = Stdio::kInherit;
  Stdio stderrMode = Stdio::kInherit;
};

class Reaper;

// A started child. Its pipes belong to the caller; the pid stays valid for signals until the
// exit record is done (the child is collected only by the reaper).
class Child {
 public:
  pid_t Pid() const { return pid_; }
  // The process group the child leads (its pid) when it was spawned with newProcessGroup,
  // else 0.
  pid_t Pgid() const { return pgid_; }
  std::shared_ptr<const ExitRecord> Exit() const { return exit_; }
  // Signals the child itself through its pidfd; an already collected child is no error.
  Status Signal(int sig) const;
  // Signals the child's process group while the leader has not been collected (after that the
  // group id may name another group); a child without a group of its own is signalled alone.
  Status SignalGroup(int sig) const;

  UniqueFd stdinPipe;   // write end, when stdinMode was kPipe
  UniqueFd stdoutPipe;  // read end, when stdoutMode was kPipe
  UniqueFd stderrPipe;  // read end, when stderrMode was kPipe

 private:
  friend Result<Child> Spawn(const SpawnOptions&, Reaper&);
  pid_t pid_ = 0;
  pid_t pgid_ = 0;
  std::shared_ptr<UniqueFd> pidfd_;
  std::shared_ptr<ExitRecord> exit_;
  Reaper* reaper_ = nullptr;
};

// Starts a child; it is registered with `reaper` (started if it was not) before it can end.
Result<Child> Spawn(const SpawnOptions& options, Reaper& reaper);
// Starts a child registered with the process-wide reaper.
Result<Child> Spawn(const SpawnOptions& options);

// The RLIMIT_NOFILE soft and hard limits the process had when it started (children get these
// back even when the process raised its own).
struct NofileLimit {
  uint64_t soft = 0;
  uint64_t hard = 0;
};
NofileLimit OriginalNofileLimit();

}  // namespace taskweave::common::childproc
