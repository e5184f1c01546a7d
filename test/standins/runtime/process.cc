#include "test/standins/runtime/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace taskweave::test::standins::runtime {

Result<StandinProcess> StandinProcess::Start(const std::string& path,
                                             const std::vector<std::string>& args,
                                             std::chrono::milliseconds timeout) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return Fail(std::string("pipe: ") + std::strerror(errno));
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return Fail(std::string("fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  StandinProcess child(pid, fds[0]);
  auto line = child.ReadLine(timeout);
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
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return status;
}

}  // namespace taskweave::test::standins::runtime
