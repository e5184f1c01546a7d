// Child processes of the test servers (etcd, redis-server, the object-store server): started
// so that they never outlive the test binary, probed, and stopped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace taskweave::test::support::process {

struct SpawnOptions {
  std::string logPath;  // stdout and stderr; empty: /dev/null
  bool appendLog = false;
  std::vector<std::pair<std::string, std::string>> env;  // added to the inherited environment
  bool replaceEnv = false;  // true: `env` is the whole environment, with the sanitizers' options
};

// Starts argv[0] (looked up in PATH) with the parent-death signal set to SIGKILL. Returns the
// pid, or -1 when fork fails.
pid_t Spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// True when something accepts TCP connections on 127.0.0.1:port.
bool PortOpen(int port);

// True (and pid set to -1) when the child has exited; it is reaped.
bool Exited(pid_t& pid);

// SIGTERM, then SIGKILL when the child has not exited within `grace`; the child is reaped and
// pid set to -1. Does nothing for pid <= 0.
void Terminate(pid_t& pid, std::chrono::milliseconds grace = std::chrono::seconds(2));

// Waits up to `timeout` for the child to exit and reaps it: its exit status, 128 + the signal
// that ended it, or -1 when it still runs (pid kept). -1 for pid <= 0 too.
int WaitExit(pid_t& pid, std::chrono::milliseconds timeout);

// How many threads this process has now.
std::size_t ThreadCount();

// SIGKILL at once; the child is reaped and pid set to -1. Does nothing for pid <= 0.
void Kill(pid_t& pid);

// One child process of a test, started like Spawn with `env` as its whole environment and its
// standard output and error in logPath; killed when the object goes unless it has exited.
class Child {
 public:
  Child(const std::vector<std::string>& argv, std::vector<std::pair<std::string, std::string>> env,
        std::string logPath);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void Signal(int sig) const;
  // The exit status (128 + the signal that ended it), or -1 when it still runs after the limit.
  // Once it has exited, every call answers that status.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // What the child printed so far.
  std::string Output() const;

 private:
  std::string logPath_;
  pid_t pid_ = -1;
  int status_ = -1;
};

struct ShellRun {
  int status = -1;     // exit status; 128 + signal when killed
  std::string output;  // standard output and standard error
};

// Runs a shell command line and collects what it prints.
ShellRun Shell(const std::string& command);

// The value of the first "name=value" line of text; empty when there is none.
std::string Line(const std::string& text, const std::string& name);

// The text as one word of a shell command line (in single quotes).
std::string ShellQuote(const std::string& text);
// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// A function's code directory for scripts/local.sh's platform: an executable `bootstrap`
// that records its pid in pidsDir and execs the mini runtime (runtimeBin) with the handler
// (and extraArgs, words of a shell command line, e.g. "--result-delay-ms=2000").
// The directory and the bootstrap are open to the runtime user.
void WriteRuntimeCode(const std::string& codeDir, const std::string& pidsDir,
                      const std::string& runtimeBin, const std::string& handler,
                      const std::string& extraArgs = "");

}  // namespace taskweave::test::support::process
