/*
 * Checks the process, cgroup, device and summing collectors against fixture trees and a fake
 * clock, then the process collectors against a real child. A fixture test writes the files, makes
 * a collector, which queues its first step, and calls Run or Advance to fire the steps that are
 * due. Since files are read when a step fires, the order of Write and Advance decides which text a
 * reading sees. Log counts confirm that bad input was reported as well as measured as 0.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pkg/common/childproc/childproc.h"
#include "pkg/common/childproc/reaper.h"
#include "pkg/common/concurrency/clock.h"
#include "pkg/common/concurrency/timer_service.h"
#include "pkg/runtime-manager/metrics/collector/instancecollector/instancecollector.h"
#include "pkg/runtime-manager/metrics/collector/systemcollector/systemcollector.h"
#include "test/support/logging/log_capture.h"

namespace col = taskweave::runtime_manager::metrics::collector;
namespace ic = col::instancecollector;
namespace sc = col::systemcollector;
namespace cc = taskweave::common::concurrency;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using taskweave::test::support::logging::LogCapture;

namespace {

// A stat line with the given name and ticks (utime, stime, cutime, cstime), 52 fields.
std::string Stat(const std::string& name, int u, int s, int cu, int cs) {
  // These are fields 1 to 13, so the four ticks land in fields 14 to 17 and the loop from 18 fills
  // the line up to field 52.
  std::string line = "123 (" + name + ") S 1 123 123 0 -1 4194560 100 0 0 0 ";
  line += std::to_string(u) + " " + std::to_string(s) + " " + std::to_string(cu) + " " +
          std::to_string(cs);
  for (int i = 18; i <= 52; ++i) line += " 0";
  return line + "\n";
}

// Gives each test its own file tree, fake clock, timer and stop signal, so that time moves only
// when the test advances it.
class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's trees.
    // Tests within one process reuse the path, which is why TearDown removes it.
    root_ = fs::temp_directory_path() / ("collector" + std::to_string(::getpid()));
    // The directory name is the pid that the tests pass to the process collectors.
    fs::create_directories(root_ / "proc/123");
    fs::create_directories(root_ / "cgroup/cpu");
    fs::create_directories(root_ / "cgroup/memory");
    roots_.proc = (root_ / "proc").string();
    roots_.cgroup = (root_ / "cgroup").string();
  }
  void TearDown() override { fs::remove_all(root_); }
  void Write(const std::string& rel, const std::string& text) {
    // The temporary stream replaces the old text and closes at the end of the statement, so the
    // next step reads the complete new text. The directory must already exist.
    std::ofstream(root_ / rel) << text;
  }
  // Fires whatever is due now, also what the fired steps scheduled for now.
  void Run() {
    // One pass is not enough, since a fired step may queue another that is due now. The loop ends
    // because a collector's next poll lies a poll interval ahead and the fake clock stands still.
    while (timer_.RunDue() > 0) {
    }
  }
  // Each step is queued by the one before it, so tests advance a poll interval and a window
  // separately, as in 400 ms and then 100 ms.
  void Advance(cc::Clock::Duration d) {
    clock_.Advance(d);
    Run();
  }
  fs::path root_;
  col::FsRoots roots_;
  // Declared before timer_, which is built on it and must be destroyed first.
  cc::FakeClock clock_;
  cc::TimerService timer_{clock_};
  cc::StopSignal stop_;
};

TEST_F(CollectorTest, ProcessCPUOverItsWindow) {
  // The name holds a blank and a bracket, so splitting the line at blanks alone would shift the
  // tick fields.
  Write("proc/123/stat", Stat("my proc (x)", 100, 50, 0, 0));
  auto cpu = ic::NewCPUCollector(123, 2000, &stop_, timer_, roots_);
  EXPECT_EQ(cpu->GetType(), "CPU");
  EXPECT_EQ(cpu->GetLimit(), 2000);
  EXPECT_EQ(cpu->Name(), "process 123 cpu collector");
  Run();  // first reading
  // Only the first half of the windowed poll has run, and a poll counts once its second reading is
  // in.
  EXPECT_EQ(cpu->Polls(), 0u);
  // The ticks rise from 100 + 50 = 150 to 130 + 60 = 190, which gives the 40 used below.
  Write("proc/123/stat", Stat("my proc (x)", 130, 60, 0, 0));
  Advance(100ms);
  EXPECT_EQ(cpu->Polls(), 1u);
  EXPECT_EQ(cpu->GetUsage(), 4000);  // 40 ticks in 100 ms: four cores

  // The next poll comes 400 ms later; a malformed text measures 0 and is logged.
  LogCapture capture;
  Write("proc/123/stat", "123 (x) S 1 2 3\n");
  Advance(400ms);
  Advance(100ms);
  EXPECT_EQ(cpu->Polls(), 2u);
  EXPECT_EQ(cpu->GetUsage(), 0);
  // Both readings of the window hold the bad text and each is parsed once when the window closes,
  // hence two messages.
  EXPECT_EQ(capture.Count("format error expect column 52"), 2);
}

TEST_F(CollectorTest, StatTicksTable) {
  EXPECT_EQ(ic::StatTicks(Stat("a b", 1, 2, 3, 4)), 10);
  // With ") (" inside the name, the right sum shows that the last bracket ends the name, not the
  // first.
  EXPECT_EQ(ic::StatTicks(Stat("a) (b", 1, 2, 3, 4)), 10);
  EXPECT_EQ(ic::StatTicks(Stat("plain", 7, 0, 0, 0)), 7);
  EXPECT_EQ(ic::StatTicks(""), 0);
  std::string bad = Stat("x", 1, 2, 3, 4);
  // Makes the second tick field unreadable. The result must be 0 and not the partial sum of 1.
  bad.replace(bad.find(" 1 2 3 4"), 8, " 1 z 3 4");
  LogCapture capture;
  EXPECT_EQ(ic::StatTicks(bad), 0);
  EXPECT_EQ(capture.Count("failed to get utime from"), 1);
}

TEST_F(CollectorTest, ProcessMemoryAndStop) {
  Write("proc/123/status", "Name:\tx\nVmRSS:\t  204800 kB\nThreads:\t1\n");
  auto mem = ic::NewMemoryCollector(123, 512, &stop_, timer_, roots_);
  Run();
  // 204800 kB / 1024 = 200.
  EXPECT_EQ(mem->GetUsage(), 200);
  EXPECT_EQ(mem->GetLimit(), 512);
  LogCapture capture;
  Write("proc/123/status", "Name:\tx\n");
  Advance(500ms);
  EXPECT_EQ(mem->GetUsage(), 0);
  EXPECT_EQ(capture.Count("failed to extract VmRSS: from process status"), 1);
  // After the stop at most one more poll, then the collector ends.
  stop_.Stop();
  const auto polls = mem->Polls();
  Advance(500ms);
  Advance(500ms);
  EXPECT_LE(mem->Polls(), polls + 1);
  EXPECT_TRUE(mem->Ended());
  EXPECT_EQ(capture.Count("stop channel is closed"), 1);
  // The ending step queues nothing more, so the timer must be left empty.
  EXPECT_EQ(timer_.PendingCount(), 0u);
  // Without a stop signal nothing polls.
  auto idle = ic::NewMemoryCollector(123, 1, nullptr, timer_, roots_);
  Advance(1s);
  EXPECT_EQ(idle->Polls(), 0u);
}

TEST_F(CollectorTest, CgroupCPU) {
  Write("cgroup/cpu/cpu.cfs_period_us", "100000\n");
  Write("cgroup/cpu/cpu.cfs_quota_us", "150000\n");
  Write("cgroup/cpu/cpuacct.usage", "1000000000\n");
  auto cpu = sc::NewCPUCollector(&stop_, timer_, roots_);
  // Quota over period is 150000 / 100000 = 1.5 cores, given in thousandths of a core.
  EXPECT_EQ(cpu->GetLimit(), 1500);
  Run();
  // A saturated pod: 1.5 cores for the whole window.
  Write("cgroup/cpu/cpuacct.usage", "1150000000\n");
  Advance(100ms);
  EXPECT_EQ(cpu->GetUsage(), 1500);

  const struct {
    // In order: half a core, no change, a counter that went backwards and gives 0, and 900000000
    // ns, which would be 9000 but is held to the limit of 1500.
    int64_t v1, v2, want;
  } cases[] = {{0, 50000000, 500}, {5, 5, 0}, {100, 50, 0}, {0, 900000000, 1500}};
  for (const auto& c : cases) {
    EXPECT_EQ(sc::CPUUsageFromReadings(1500, std::to_string(c.v1), std::to_string(c.v2)), c.want)
        << c.v1 << " " << c.v2;
  }
}

TEST_F(CollectorTest, CgroupWithoutQuotaAndMemory) {
  Write("cgroup/cpu/cpu.cfs_period_us", "100000\n");
  // A quota of -1 means that the cgroup sets no CPU limit, and the collector reports this as 0.
  Write("cgroup/cpu/cpu.cfs_quota_us", "-1\n");
  Write("cgroup/cpu/cpuacct.usage", "1\n");
  LogCapture capture;
  auto cpu = sc::NewCPUCollector(&stop_, timer_, roots_);
  EXPECT_EQ(cpu->GetLimit(), 0);
  Run();
  Advance(100ms);
  Advance(400ms);
  Advance(100ms);
  EXPECT_EQ(cpu->GetUsage(), 0);
  // Two windows have closed by now, at 100 ms and 600 ms, and each logs the missing limit once.
  EXPECT_EQ(capture.Count("invalid cpu limit 0"), 2);

  Write("cgroup/memory/memory.limit_in_bytes", "2147483648\n");
  Write("cgroup/memory/memory.usage_in_bytes", "104857600\n");
  auto mem = sc::NewMemoryCollector(&stop_, timer_, roots_);
  Run();
  // Bytes become MiB: 2147483648 / 1048576 = 2048, and 104857600 / 1048576 = 100.
  EXPECT_EQ(mem->GetLimit(), 2048);
  EXPECT_EQ(mem->GetUsage(), 100);
  // A period of 0 cannot be divided by, so the limit must come out as 0 with a message.
  Write("cgroup/cpu/cpu.cfs_period_us", "0\n");
  EXPECT_EQ(sc::CPULimit(roots_), 0);
  EXPECT_EQ(capture.Count("failed to convert cpu period from string 0 error"), 1);
  fs::remove(root_ / "cgroup/memory/memory.limit_in_bytes");
  EXPECT_EQ(sc::MemoryFile((root_ / "cgroup/memory/memory.limit_in_bytes").string()), 0);
  EXPECT_EQ(capture.Count("failed to get memory limit data error open"), 1);
}

TEST_F(CollectorTest, DevicesAndAccelerators) {
  EXPECT_EQ(sc::GPUCount(roots_), 0);
  // The GPU count is the number of entries in this directory, and 0 while the directory does not
  // exist.
  fs::create_directories(root_ / "proc/driver/nvidia/gpus/0000:01:00.0");
  fs::create_directories(root_ / "proc/driver/nvidia/gpus/0000:02:00.0");
  auto gpu = sc::NewGPUCollector(&stop_, timer_, roots_);
  EXPECT_EQ(gpu->GetType(), "nvidia.com/gpu");
  EXPECT_EQ(gpu->GetLimit(), 2);
  const struct {
    const char* devices;
    bool exists;
    int64_t count;
  } cases[] = {{"0,1,2,3", true, 4}, {"", false, 0}, {nullptr, false, 0}, {"0,,1", true, 3}};
  for (const auto& c : cases) {
    if (c.devices == nullptr) {
      ::unsetenv("KORVEN_VISIBLE_DEVICES");
    } else {
      ::setenv("KORVEN_VISIBLE_DEVICES", c.devices, 1);
    }
    EXPECT_EQ(sc::NPUExists(), c.exists);
    if (c.exists) {
      EXPECT_EQ(sc::NewNPUCollector(&stop_, timer_)->GetLimit(), c.count);
    }
  }
  ::unsetenv("KORVEN_VISIBLE_DEVICES");
  ::unsetenv("ACCELERATOR_RESOURCE_NAME");
  EXPECT_EQ(sc::AcceleratorResourceName(), "npu");
  ::setenv("ACCELERATOR_RESOURCE_NAME", "vendor.com/acc", 1);
  EXPECT_EQ(sc::NewNPUCollector(&stop_, timer_)->GetType(), "vendor.com/acc");
  ::unsetenv("ACCELERATOR_RESOURCE_NAME");
}

// Stands in for a process collector with a usage fixed by the test. Its Run queues nothing, so the
// timer holds only the steps of the summing collectors.
class FixedCollector : public col::Collector {
 public:
  FixedCollector(std::string type, int64_t usage) : type_(std::move(type)), usage_(usage) {}
  int64_t GetLimit() const override { return 0; }
  const std::string& GetType() const override { return type_; }
  int64_t GetUsage() const override { return usage_; }
  void Run(const cc::StopSignal*, cc::TimerService&) override {}

 private:
  std::string type_;
  int64_t usage_;
};

TEST_F(CollectorTest, PerProcessSums) {
  auto table = std::make_shared<col::InstanceCollectorMap>();
  // Fills the table without its lock, which works because the summing collectors do not exist yet
  // and steps run on this thread.
  auto add = [&](const char* urn, const char* ins, int64_t cpu, int64_t mem) {
    table->CollectorMap[urn][ins].collectors = {
        {"CPU", std::make_shared<FixedCollector>("CPU", cpu)},
        {"Memory", std::make_shared<FixedCollector>("Memory", mem)}};
  };
  add("urn:a", "i1", 300, 1000);
  add("urn:b", "i2", 500, 2000);
  auto cpu = sc::NewProcCPUCollector(&stop_, table, 4000, timer_);
  auto mem = sc::NewProcMemoryCollector(&stop_, table, 8192, timer_);
  Run();
  // The sums run over both runtimes: 300 + 500 = 800 for CPU and 1000 + 2000 = 3000 for memory.
  // The limits are the values passed in.
  EXPECT_EQ(cpu->GetUsage(), 800);
  EXPECT_EQ(cpu->GetLimit(), 4000);
  EXPECT_EQ(mem->GetUsage(), 3000);
  EXPECT_EQ(mem->GetLimit(), 8192);
}

// Collectors on real children on the process timer: a busy shell and an idle probe.
TEST(CollectorRealTest, RealChildren) {
  namespace cp = taskweave::common::childproc;
  cp::Reaper reaper;
  cp::SpawnOptions busy;
  busy.path = "/bin/sh";
  // The loop burns CPU without end, so the usage must rise above 0, and the test has to kill the
  // child itself.
  busy.argv = {"sh", "-c", "while :; do :; done"};
  auto child = cp::Spawn(busy, reaper);
  ASSERT_TRUE(child);
  cc::StopSignal stop;
  auto cpu = ic::NewCPUCollector(child->Pid(), 1000, &stop);
  auto mem = ic::NewMemoryCollector(child->Pid(), 128, &stop);
  // Real time has no exact steps, so the test waits for results up to a deadline, which the wait
  // for the collectors' end shares.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((cpu->GetUsage() == 0 || mem->Polls() < 1) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GT(cpu->GetUsage(), 0);
  EXPECT_GE(mem->Polls(), 1u);
  // Stopping does not end the collectors at once. Each notices it at its next due poll, so the
  // test waits for Ended below.
  stop.Stop();
  ASSERT_TRUE(child->Signal(SIGKILL));
  (void)child->Exit()->Wait();
  while ((!cpu->Ended() || !mem->Ended()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(cpu->Ended());
  EXPECT_TRUE(mem->Ended());
  reaper.Stop();
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before any test starts a thread, because a new thread inherits the signal mask of the
  // thread that creates it.
  taskweave::common::childproc::BlockChildSignal();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
