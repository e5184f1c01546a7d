/*
 * Tests the port pool in two ways. Some cases use the default probe on real loopback sockets, with
 * FreeRange finding a usable base port and Listen occupying one; the others pass AlwaysFree, so
 * fixed port numbers work without touching the network. Together they cover the return of a lone
 * port, range limits, process records and concurrent grants, with log lines checked through a
 * capture.
 */
#include "pkg/runtime-manager/portmanager/portmanager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "test/support/logging/log_capture.h"

namespace pm = taskweave::runtime_manager::portmanager;
using taskweave::test::support::logging::LogCapture;

namespace {

// A listener on 127.0.0.1:port (0: any free port); -1 when the port cannot be bound.
int Listen(int port, int* bound = nullptr) {
  // The caller owns the returned descriptor and frees the port by closing it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  // For port 0 the kernel picks the number at bind, so it has to be read back from the socket.
  if (bound != nullptr) *bound = ntohs(sa.sin_port);
  return fd;
}

// A base port whose next `n` ports are free right now.
int FreeRange(int n) {
  // Each attempt takes a port chosen by the kernel as base, releases it and then binds the whole
  // range one by one. A base of 65534 with n = 3 is skipped, since 65537 passes the limit. After
  // 50 failed attempts the result is -1, which callers assert against.
  for (int attempt = 0; attempt < 50; ++attempt) {
    int base = 0;
    int fd = Listen(0, &base);
    ::close(fd);
    if (base + n > 65535) continue;
    bool ok = true;
    for (int i = 0; i < n && ok; ++i) {
      int f = Listen(base + i);
      ok = f >= 0;
      if (f >= 0) ::close(f);
    }
    if (ok) return base;
  }
  return -1;
}

class PortPoolTest : public ::testing::Test {
 protected:
  // The loopback address matches the one Listen binds, so a listener of the test really blocks the
  // probe, and it appears in the expected warning.
  void SetUp() override { ::setenv("POD_IP", "127.0.0.1", 1); }
  void TearDown() override { ::unsetenv("POD_IP"); }
};

TEST_F(PortPoolTest, FailedStartGivesItsOnePortBack) {
  const int base = FreeRange(3);
  ASSERT_GT(base, 0);
  pm::RuntimePool pool;
  // Three ports for two runtimes: r1 takes base and base + 1, which leaves r2 one port short.
  pool.Init(base, 3);
  auto first = pool.GetPort("r1", "java8");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, std::pair(base, base + 1));
  EXPECT_EQ(pool.GetRuntimePort("r1"), std::pair(base, base + 1));
  EXPECT_EQ(pool.GetRuntimeID(base + 1), "r1");

  LogCapture capture;
  auto second = pool.GetPort("r2", "java8");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "no port available");
  EXPECT_EQ(capture.Count("failed to get port, no port available."), 1);
  // The last port was claimed for r2 during the failed call; an empty holder shows that it was
  // given back.
  EXPECT_EQ(pool.GetRuntimeID(base + 2), "");
  EXPECT_EQ(pool.GetRuntimePort("r2"), std::pair(-1, -1));

  pool.ClearSpecRuntimeInfo("r1");
  EXPECT_EQ(capture.Count("clear runtime info, runtimeID[r1]"), 1);
  EXPECT_EQ(pool.GetRuntimePort("r1"), std::pair(-1, -1));
  EXPECT_EQ(pool.GetRuntimeID(base), "");
  auto again = pool.GetPort("r2", "python3.7");
  ASSERT_TRUE(again);
  EXPECT_EQ(pool.GetRuntimePort("r2"), *again);
}

TEST_F(PortPoolTest, PortBoundElsewhereIsSkippedAndKept) {
  const int base = FreeRange(2);
  ASSERT_GT(base, 0);
  int busy = Listen(base + 1);
  ASSERT_GE(busy, 0);
  pm::RuntimePool pool;
  pool.Init(base, 2);
  LogCapture capture;
  // The free base port is claimed first, then base + 1 fails its bind, so the call has to release
  // base again.
  ASSERT_FALSE(pool.GetPort("r1", "go1.13"));
  EXPECT_EQ(capture.Count("failed to assign addr 127.0.0.1:" + std::to_string(base + 1) +
                          " for r1, error: listen tcp 127.0.0.1:" + std::to_string(base + 1) +
                          ": bind: address already in use"),
            1);
  EXPECT_EQ(pool.GetRuntimeID(base), "");
  ::close(busy);
  // The busy port stayed in the pool, so once its listener is closed the same range satisfies a
  // request.
  EXPECT_TRUE(pool.GetPort("r1", "go1.13"));
}

bool AlwaysFree(int32_t, std::string_view) { return true; }

TEST_F(PortPoolTest, RangeLimitsAndPortZero) {
  {
    LogCapture capture;
    pm::RuntimePool pool(AlwaysFree);
    // Port 65535 is valid by itself, but the second one would be 65536, so the whole range is
    // refused and the size is 0.
    pool.Init(65535, 2);
    EXPECT_EQ(pool.Size(), 0u);
    EXPECT_EQ(capture.Count("exceeded port number limit. num is 65536"), 1);
    EXPECT_FALSE(pool.GetPort("r", "v"));
    pool.Init(5000, 10);  // once only
    EXPECT_EQ(pool.Size(), 0u);
  }
  pm::RuntimePool zero(AlwaysFree);
  // The range 0, 1, 2 loses its port 0, which leaves just enough for one runtime; the next request
  // fails.
  zero.Init(0, 3);
  EXPECT_EQ(zero.Size(), 2u);
  auto ports = zero.GetPort("r", "v");
  ASSERT_TRUE(ports);
  EXPECT_EQ(*ports, std::pair(1, 2));
  EXPECT_FALSE(zero.GetPort("s", "v"));
  pm::RuntimePool none(AlwaysFree);
  none.Init(5000, 0);
  EXPECT_FALSE(none.GetPort("r", "v"));
}

TEST_F(PortPoolTest, SetProcess) {
  pm::RuntimePool pool(AlwaysFree);
  pool.Init(7000, 2);
  ASSERT_TRUE(pool.GetPort("r1", "java8"));
  LogCapture capture;
  auto proc = std::make_shared<pm::ProcessRef>();
  proc->Pid = 4242;
  EXPECT_TRUE(pool.SetProcess(7000, proc));
  EXPECT_EQ(capture.Count("runtime info :portmanager.runtimeInfo{process:"), 1);
  // Only the Pid is printed, since FormatFields of ProcessRef leaves the handle out.
  EXPECT_EQ(capture.Count("pid:{Pid:4242}"), 1);
  // Init(7000, 2) covers 7000 and 7001, so 7002 is the first port outside.
  auto outside = pool.SetProcess(7002, proc);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().Text(), "port is not in the range");
  EXPECT_EQ(pool.GetRuntimeID(7000), "r1");  // the process does not change the holder
}

TEST_F(PortPoolTest, ThreadsRacingNeverShareAPort) {
  pm::RuntimePool pool(AlwaysFree);
  // 8 threads with 5 calls each make 40 requests, but 40 ports serve only 20 of them, hence 20
  // failures. Forty distinct numbers prove that no port was granted twice.
  pool.Init(20000, 40);
  std::mutex mu;
  std::vector<int32_t> got;
  int failures = 0;
  {
    // The jthreads join at the end of this block, so the checks after it read the results without
    // the lock.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 5; ++i) {
          // Called before mu is taken, so the threads really compete inside the pool; mu guards
          // only the test's own results.
          auto p = pool.GetPort("r" + std::to_string(t * 5 + i), "v");
          std::lock_guard lock(mu);
          if (p) {
            got.push_back(p->first);
            got.push_back(p->second);
          } else {
            ++failures;
          }
        }
      });
    }
  }
  EXPECT_EQ(failures, 20);
  EXPECT_EQ(std::set<int32_t>(got.begin(), got.end()).size(), 40u);
}

}  // namespace
