/*
 * Checks that clearing capabilities empties the calling thread's sets and leaves the rest of the
 * process alone. Each test makes the call on a worker thread, because a dropped permitted set
 * cannot be taken back and would spoil the main thread for later tests. The worker also takes the
 * readings, as both sources describe the thread that asks, and the main thread compares them after
 * the join.
 */
#include "pkg/common/capability/capability.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <string>
#include <thread>

namespace taskweave::common::capability {
namespace {

struct Sets {
  std::array<__user_cap_data_struct, 2> data{};  // capabilities 0-31 and 32-63
};

// Pid 0 in the header means the calling thread. Version 3 of the interface fills two elements, so
// a shorter array would be overrun.
Sets CurrentThreadSets() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  Sets s;
  EXPECT_EQ(syscall(SYS_capget, &header, s.data.data()), 0);
  return s;
}

// The "CapInh/CapPrm/CapEff" lines of this thread as the kernel reports them.
std::string ProcStatusCaps() {
  std::ifstream in("/proc/thread-self/status");
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.rfind("CapInh", 0) == 0 || line.rfind("CapPrm", 0) == 0 ||
        line.rfind("CapEff", 0) == 0) {
      out += line + "\n";
    }
  }
  return out;
}

// Dropping what a thread holds needs no privilege: any user can clear its own (possibly empty)
// sets.
TEST(ClearCurrentCAPs, SucceedsForAnyUser) {
  Status result;
  std::string status;
  std::thread worker([&] {
    result = ClearCurrentCAPs();
    status = ProcStatusCaps();
  });
  worker.join();
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ(status,
            "CapInh:\t0000000000000000\nCapPrm:\t0000000000000000\nCapEff:\t0000000000000000\n");
}

TEST(ClearCurrentCAPs, EmptiesAllSetsOfTheCallingThreadOnly) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root: only a root thread holds capabilities whose removal shows";
  }
  Sets before = CurrentThreadSets();
  ASSERT_NE(before.data[0].effective, 0u);
  ASSERT_NE(before.data[1].permitted, 0u) << "root should hold capabilities 32 and above";

  Sets after;
  std::string status;
  Status result;
  std::thread worker([&] {
    result = ClearCurrentCAPs();
    after = CurrentThreadSets();
    status = ProcStatusCaps();
  });
  worker.join();
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  for (const auto& d : after.data) {
    EXPECT_EQ(d.effective, 0u);
    EXPECT_EQ(d.permitted, 0u);
    EXPECT_EQ(d.inheritable, 0u);
  }
  EXPECT_EQ(status,
            "CapInh:\t0000000000000000\nCapPrm:\t0000000000000000\nCapEff:\t0000000000000000\n");

  // Read after the worker has ended: the sets belong to single threads, so the main thread must
  // still hold what it held before.
  Sets mainThread = CurrentThreadSets();
  EXPECT_EQ(mainThread.data[0].effective, before.data[0].effective);
  EXPECT_EQ(mainThread.data[1].permitted, before.data[1].permitted);
}

}  // namespace
}  // namespace taskweave::common::capability
