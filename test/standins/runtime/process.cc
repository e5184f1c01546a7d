/*
 * Starts a child program, feeds its standard input and reads its standard output line by line
 * until it is stopped. Start builds the pipes and argument arrays, forks, writes the input if
 * there is one and then takes the first output line as the port number. One deadline, fixed on
 * entry, covers both the input and the port line. The pid and the output descriptor belong to the
 * StandinProcess object as soon as it exists, so a later failure in Start stops and reaps the
 * child through the destructor.
 */
#include "test/standins/runtime/process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace taskweave::test::standins::runtime {

namespace {

// Writes text to fd (non-blocking) before the deadline, then closes fd.
Status WriteAll(int fd, const std::string& text, std::chrono::steady_clock::time_point deadline) {
  // fd is still open on return, after success and failure alike; Start closes it right after the
  // call, which gives the child its end of input.
  std::size_t done = 0;
  while (done < text.size()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail("standard input was not read in time");
    pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) return Fail(std::string("poll: ") + std::strerror(errno));
    if (n <= 0) continue;
    const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
    if (put < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (put < 0) return Fail(std::string("write to standard input: ") + std::strerror(errno));
    done += static_cast<std::size_t>(put);
  }
  return Ok();
}

}  // namespace

Result<StandinProcess> StandinProcess::Start(const std::string& path,
                                             const std::vector<std::string>& args,
                                             std::chrono::milliseconds timeout) {
  StartOptions options;
  options.timeout = timeout;
  return Start(path, args, options);
}

Result<StandinProcess> StandinProcess::Start(const std::string& path,
                                             const std::vector<std::string>& args,
                                             const StartOptions& options) {
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return Fail(std::string("pipe: ") + std::strerror(errno));
  }
  int in[2] = {-1, -1};
  if (options.input) {
    if (::pipe2(in, O_CLOEXEC) != 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      return Fail(std::string("pipe: ") + std::strerror(errno));
    }
  } else {
    in[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  // Everything the child needs is made before the fork.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (options.env) {
    for (const auto& e : *options.env) envp.push_back(const_cast<char*>(e.c_str()));
    // A sanitizer build's settings (suppressions) still reach the child.
    for (char** e = environ; *e; ++e) {
      const std::string_view entry(*e);
      if (entry.starts_with("TSAN_OPTIONS=") || entry.starts_with("ASAN_OPTIONS=") ||
          entry.starts_with("UBSAN_OPTIONS=") || entry.starts_with("LSAN_OPTIONS=")) {
        envp.push_back(*e);
      }
    }
    envp.push_back(nullptr);
  }
  char** const childEnv = options.env ? envp.data() : environ;

  const pid_t pid = ::fork();
  if (pid < 0) {
    for (int fd : {fds[0], fds[1], in[0], in[1]}) {
      if (fd >= 0) ::close(fd);
    }
    return Fail(std::string("fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    if (in[0] >= 0) ::dup2(in[0], STDIN_FILENO);
    // The groups go first, because after setuid the process may no longer have the right to change
    // them. A failed switch ends the child, which Start sees as output that ended before the port
    // line.
    if (options.gid && (::setgroups(0, nullptr) != 0 || ::setgid(*options.gid) != 0)) ::_exit(126);
    if (options.uid && ::setuid(*options.uid) != 0) ::_exit(126);
    ::execve(path.c_str(), argv.data(), childEnv);
    ::_exit(127);
  }
  ::close(fds[1]);
  // The parent drops its copies of the child's ends; with its own write end of the output pipe
  // still open it would never read end of output after the child exits.
  if (in[0] >= 0) ::close(in[0]);
  StandinProcess child(pid, fds[0]);
  if (options.input) {
    ::fcntl(in[1], F_SETFL, O_NONBLOCK);
    // The write end is non-blocking, so a text larger than the pipe holds cannot block a write
    // past the deadline.
    Status written = WriteAll(in[1], *options.input, deadline);
    ::close(in[1]);
    if (!written) return Fail(written.error().Wrap(path));
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // ReadLine fails at once on a zero time-out, so it gets at least 1 ms and can still pick up a
  // port line already waiting in the pipe.
  auto line = child.ReadLine(std::max(left, std::chrono::milliseconds(1)));
  if (!line) {
    return Fail(line.error().Wrap(path + " did not report its port"));
  }
  try {
    child.port_ = std::stoi(*line);
  } catch (...) {
    return Fail(path + " reported \"" + *line + "\" instead of a port");
  }
  return child;
}

StandinProcess::StandinProcess(StandinProcess&& other) noexcept
    : pid_(other.pid_),
      outFd_(other.outFd_),
      port_(other.port_),
      buffered_(std::move(other.buffered_)) {
  // The emptied source must not signal or close anything: with -1 its Stop returns early and its
  // destructor skips the close.
  other.pid_ = -1;
  other.outFd_ = -1;
}

StandinProcess::~StandinProcess() {
  Stop();
  if (outFd_ >= 0) ::close(outFd_);
}

Result<std::string> StandinProcess::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // One read can bring several lines, so the buffer is searched before polling. After reading
    // "4000\nready\n" the first call returns "4000" and the next returns "ready" without another
    // read.
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail("timed out waiting for output");
    pollfd p{outFd_, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(std::string("poll: ") + std::strerror(errno));
    if (n == 0) continue;
    char buf[4096];
    const ssize_t got = ::read(outFd_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return Fail("end of output");
    buffered_.append(buf, static_cast<size_t>(got));
  }
}

int StandinProcess::Stop() {
  // Covers repeated calls and moved-from objects. The guard matters because kill with pid -1
  // signals every process the caller may signal.
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return status;
}

}  // namespace taskweave::test::standins::runtime
