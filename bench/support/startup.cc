/*
 * Runs a program as a child through posix_spawn and either times its start or hands back its
 * output pipe. StartUs reads the clock just before the spawn, then polls until the port accepts or
 * the child can be reaped, and kills a listening child once it has the figure. SpawnWithOutput
 * leaves the child running, so its caller takes over both the pid and the read end of the pipe.
 */
#include "bench/support/startup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char** environ;

namespace taskweave::bench {

namespace {

using Clock = std::chrono::steady_clock;

// posix_spawn of the program with `actions`; -1 when it fails.
pid_t Spawn(const StartedProgram& p, posix_spawn_file_actions_t* actions) {
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
  envs.insert(envs.end(), p.env.begin(), p.env.end());
  // The pointers go into the strings of p.argv and envs, so envs has to be complete first: growing
  // it later could move them.
  std::vector<char*> a, e;
  for (const auto& s : p.argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : envs) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, a[0], actions, nullptr, a.data(), e.data()) != 0) pid = -1;
  return pid;
}

bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// True once only: it consumes the exit status, after which the pid may belong to another process
// and must not be signalled.
bool Reaped(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == pid; }

// Only the start is measured: the program is killed at once.
void Kill(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

double StartUs(const StartedProgram& p, int port) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const auto t0 = Clock::now();
  const pid_t pid = Spawn(p, &actions);
  posix_spawn_file_actions_destroy(&actions);
  if (pid < 0) return -1;
  const auto end = t0 + std::chrono::seconds(10);
  for (;;) {
    if (p.listens ? Accepts(port) : Reaped(pid)) break;
    if (p.listens && Reaped(pid)) return -2;
    if (Clock::now() > end) {
      Kill(pid);
      return -3;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  // A program timed to its exit was already reaped by the loop.
  if (p.listens) Kill(pid);
  return us;
}

pid_t SpawnWithOutput(const StartedProgram& p, int& out) {
  int fds[2];
  // Both pipe ends close at exec, while the dup2 copy on standard output stays open in the child.
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  const pid_t pid = Spawn(p, &actions);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return -1;
  }
  out = fds[0];
  return pid;
}

}  // namespace taskweave::bench
