/*
 * Starts, watches and ends child processes for tests, and holds small helpers for shell commands,
 * text and files. A pid variable is the shared state: the functions that reap a child take it by
 * reference and set it to -1, and they treat a value of 0 or less as no child. Waiting with a time
 * limit goes through a pidfd, which only reports the exit; a waitpid afterwards does the reaping.
 */
#include "test/support/process/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

namespace taskweave::test::support::process {

std::size_t ThreadCount() {
  std::size_t n = 0;
  std::error_code ec;
  // /proc/self/task has one entry per thread. An error ends the loop, and the count so far is
  // returned.
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

pid_t Spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  // Everything the child needs is made before the fork: after it only async-signal-safe calls.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    // A whole environment of the test's still takes a sanitizer build's options (suppressions,
    // where reports go).
    if (options.replaceEnv && name != "TSAN_OPTIONS" && name != "ASAN_OPTIONS" &&
        name != "UBSAN_OPTIONS" && name != "LSAN_OPTIONS") {
      continue;
    }
    bool overridden = false;
    for (const auto& [k, v] : options.env) overridden = overridden || k == name;
    // An inherited entry that options.env also names is left out, so the child sees each such name
    // once, with the caller's value.
    if (!overridden) envStore.emplace_back(entry);
  }
  for (const auto& [k, v] : options.env) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only after envStore has stopped growing; a reallocation would move the
  // strings and leave these dangling.
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int flags = O_WRONLY | O_CREAT | (options.appendLog ? O_APPEND : O_TRUNC);
  const pid_t pid = ::fork();
  // The parent returns here with the child's pid, or with -1 when fork failed; the rest runs in
  // the child alone. A program that cannot be executed therefore shows up as exit status 127, not
  // as an error of Spawn.
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test binary
  const int out = options.logPath.empty() ? ::open("/dev/null", O_RDWR)
                                          : ::open(options.logPath.c_str(), flags, 0600);
  if (out >= 0) {
    // Standard input is redirected only when there is no log; with a log file the child keeps the
    // parent's.
    if (options.logPath.empty()) ::dup2(out, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
  }
  ::execvpe(args[0], args.data(), envp.data());
  ::_exit(127);
}

bool PortOpen(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

bool Exited(pid_t& pid) {
  if (pid <= 0) return true;
  int status = 0;
  // WNOHANG makes waitpid return 0 for a child that still runs, which leaves pid untouched.
  if (::waitpid(pid, &status, WNOHANG) != pid) return false;
  pid = -1;
  return true;
}

namespace {

// Waits for the pidfd to turn readable (the child exited) for at most `timeout`.
bool AwaitExit(pid_t pid, std::chrono::milliseconds timeout) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return false;
  pollfd p{pidfd, POLLIN, 0};
  int rc;
  while ((rc = ::poll(&p, 1, static_cast<int>(timeout.count()))) < 0 && errno == EINTR) {
  }
  ::close(pidfd);
  // Positive means readable; 0 is a timeout. The child is not reaped here, so its pid cannot be
  // reused before the caller's waitpid.
  return rc > 0;
}

}  // namespace

int WaitExit(pid_t& pid, std::chrono::milliseconds timeout) {
  if (pid <= 0 || !AwaitExit(pid, timeout)) return -1;
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
  // Exit status 3 gives 3, and a child ended by SIGKILL (9) gives 137.
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
}

Child::Child(const std::vector<std::string>& argv,
             std::vector<std::pair<std::string, std::string>> env, std::string logPath)
    : logPath_(std::move(logPath)) {
  SpawnOptions options;
  options.logPath = logPath_;
  options.env = std::move(env);
  options.replaceEnv = true;
  pid_ = Spawn(argv, options);
}

Child::~Child() { Kill(pid_); }

void Child::Signal(int sig) const {
  // The check matters beyond a dead child: kill with pid -1 would signal every process the caller
  // may signal.
  if (pid_ > 0) ::kill(pid_, sig);
}

int Child::Wait(std::chrono::milliseconds limit) {
  // WaitExit sets pid_ to -1 once it has reaped the child and would answer -1 from then on, so the
  // status is kept here.
  if (status_ >= 0) return status_;
  const int status = WaitExit(pid_, limit);
  if (status >= 0) status_ = status;
  return status;
}

std::string Child::Output() const { return ReadFile(logPath_); }

void Kill(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
}

void Terminate(pid_t& pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // AwaitExit is also false when no pidfd could be opened; the child is then killed without the
  // grace period.
  if (!AwaitExit(pid, grace)) {
    Kill(pid);
    return;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
}

ShellRun Shell(const std::string& command) {
  ShellRun r;
  std::FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int ws = ::pclose(p);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  return r;
}

std::string Line(const std::string& text, const std::string& name) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // The "=" is part of the prefix, so "port" does not match "portal=1". Everything after the
    // first "=" is the value, further "=" included.
    if (line.starts_with(name + "=")) return line.substr(name.size() + 1);
  }
  return {};
}

std::string ShellQuote(const std::string& text) {
  std::string q = "'";
  // A quote inside single quotes is written by closing them, adding an escaped quote and opening
  // them again: it's becomes 'it'\''s'.
  for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteRuntimeCode(const std::string& codeDir, const std::string& pidsDir,
                      const std::string& runtimeBin, const std::string& handler,
                      const std::string& extraArgs) {
  namespace fs = std::filesystem;
  fs::create_directories(codeDir);
  const fs::path bootstrap = fs::path(codeDir) / "bootstrap";
  // exec keeps the pid, so the file named after $$ identifies the runtime itself. handler and
  // extraArgs stand unquoted and are split into words by the shell.
  std::ofstream(bootstrap) << "#!/bin/sh\necho $$ > \"" << pidsDir << "/$$\"\nexec \"" << runtimeBin
                           << "\" --handler=" << handler
                           << (extraArgs.empty() ? "" : " " + extraArgs) << " \"$@\"\n";
  fs::permissions(codeDir, fs::perms(0755));
  // Set explicitly because a new file has no execute bit, and the umask may have cut the
  // directory's.
  fs::permissions(bootstrap, fs::perms(0755));
}

}  // namespace taskweave::test::support::process
