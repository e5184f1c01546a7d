#include "pkg/common/signals/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <stop_token>

namespace taskweave::common::signals {
namespace {

using namespace std::chrono_literals;

// The child's wait status once it ended, within 5 s; a child still running then is killed.
std::optional<int> WaitForExit(pid_t pid) {
  int status = 0;
  pid_t got = 0;
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       (got = waitpid(pid, &status, WNOHANG)) == 0 &&
       std::chrono::steady_clock::now() < deadline;) {
    usleep(10000);
  }
  if (got != 0) return status;
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return std::nullopt;
}

// Reads one byte from fd; -1 on end or error.
int ReadByte(int fd) {
  char c;
  for (;;) {
    ssize_t n = read(fd, &c, 1);
    if (n == 1) return c;
    if (n < 0 && errno == EINTR) continue;
    return -1;
  }
}

// The child: reports 'r' once it waits, 's' once the stop channel is closed, then keeps
// "shutting down" until the second signal ends it. It exits 0 if nothing ends it.
[[noreturn]] void Child(int out) {
  BlockStopSignals();
  concurrency::StopSignal stop = WaitForSignal();
  (void)!write(out, "r", 1);
  stop.Wait();
  (void)!write(out, "s", 1);
  concurrency::StopSignal().WaitFor(60s);
  std::_Exit(0);
}

TEST(WaitForSignal, FirstSignalClosesStopChannelSecondExitsWithOne) {
  struct Case {
    const char* name;
    int first, second;
  };
  const Case cases[] = {
      {"term then term", SIGTERM, SIGTERM},
      {"term then int", SIGTERM, SIGINT},
      {"int then term", SIGINT, SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      Child(fds[1]);
    }
    close(fds[1]);
    EXPECT_EQ(ReadByte(fds[0]), 'r');
    ASSERT_EQ(kill(pid, c.first), 0);
    EXPECT_EQ(ReadByte(fds[0]), 's');
    ASSERT_EQ(kill(pid, c.second), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(fds[0]);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
  }
}

// A stop callback that never returns (a drain that hangs) must not keep the second signal from
// ending the process.
TEST(WaitForSignal, SecondSignalExitsWhileAStopCallbackHangs) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    BlockStopSignals();
    concurrency::StopSignal stop = WaitForSignal();
    const int out = fds[1];
    std::stop_callback hang(stop.Token(), [out] {
      (void)!write(out, "s", 1);
      concurrency::StopSignal().WaitFor(60s);
    });
    (void)!write(out, "r", 1);
    concurrency::StopSignal().WaitFor(60s);
    std::_Exit(0);
  }
  close(fds[1]);
  EXPECT_EQ(ReadByte(fds[0]), 'r');
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(ReadByte(fds[0]), 's');
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  const std::optional<int> status = WaitForExit(pid);
  close(fds[0]);
  ASSERT_TRUE(status) << "the second signal did not end the process";
  ASSERT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 1);
}

// An ordinary exit (not through _Exit) wakes the waiting thread and joins it and the closing
// one, before and after the first signal.
TEST(WaitForSignal, AnOrdinaryExitJoinsTheWaiter) {
  for (const bool signalled : {false, true}) {
    SCOPED_TRACE(signalled ? "after the first signal" : "without a signal");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      BlockStopSignals();
      concurrency::StopSignal stop = WaitForSignal();
      (void)!write(fds[1], "r", 1);
      if (signalled) stop.Wait();
      std::exit(0);
    }
    close(fds[1]);
    EXPECT_EQ(ReadByte(fds[0]), 'r');
    if (signalled) {
      ASSERT_EQ(kill(pid, SIGTERM), 0);
    }
    const std::optional<int> status = WaitForExit(pid);
    close(fds[0]);
    ASSERT_TRUE(status) << "the process did not end";
    ASSERT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);
  }
}

TEST(WaitForSignalDeathTest, SecondCallIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        BlockStopSignals();
        WaitForSignal();
        WaitForSignal();
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace taskweave::common::signals
