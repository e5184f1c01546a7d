// Runs a stand-in program (twruntime, twdriver) as a child process for tests: its standard output
// is read line by line (the first line is the port it listens on), its standard error is
// inherited, its standard input is /dev/null unless a text is given. The destructor stops the
// child with SIGTERM and reaps it. Not thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "pkg/common/result/result.h"

namespace taskweave::test::standins::runtime {

struct StartOptions {
  // Written to standard input, which is then closed (a child that does not read it all fails
  // the start); none: /dev/null.
  std::optional<std::string> input;
  // The child's whole environment ("NAME=value" entries) besides the sanitizers' settings of
  // this process; none: this process's environment.
  std::optional<std::vector<std::string>> env;
  // Run the child as this user and group (needs the privilege to switch).
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
};

class StandinProcess {
 public:
  // Starts `path` with `args` and waits up to `timeout` for the port line.
  static Result<StandinProcess> Start(const std::string& path, const std::vector<std::string>& args,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  static Result<StandinProcess> Start(const std::string& path, const std::vector<std::string>& args,
                                      const StartOptions& options);

  StandinProcess(StandinProcess&& other) noexcept;
  StandinProcess& operator=(StandinProcess&&) = delete;
  ~StandinProcess();

  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The next line of standard output without its line feed; fails at end of output or timeout.
  Result<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends SIGTERM and waits for the exit status (as waitpid reports it).
  int Stop();

 private:
  StandinProcess(pid_t pid, int outFd) : pid_(pid), outFd_(outFd) {}

  pid_t pid_ = -1;
  int outFd_ = -1;
  int port_ = 0;
  std::string buffered_;
};

}  // namespace taskweave::test::standins::runtime
