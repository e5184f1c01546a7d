/*
 * Runs the record against a made-up /proc and cgroup tree in a temporary directory, with a fake
 * clock driving the timer. Time moves only through Advance, and Run then executes what has become
 * due, so polls and CPU windows happen at chosen moments. The tests cover the JSON form of a
 * snapshot with summed instances, the cgroup and device collectors, and the filing, replacing and
 * deleting of instances.
 */
#include "pkg/runtime-manager/metrics/metrics.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pkg/common/concurrency/clock.h"
#include "pkg/common/jsoncodec/writer.h"
#include "test/support/logging/log_capture.h"

namespace rm = taskweave::runtime_manager::metrics;
namespace cc = taskweave::common::concurrency;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using taskweave::test::support::logging::LogCapture;

namespace {

// The ticks land in field 14 (utime) of the stat line. Fields 15 to 17, the other CPU times, are
// 0, and the loop pads the line to 52 fields.
std::string Stat(int ticks) {
  std::string line = "1 (rt) S 1 1 1 0 -1 0 0 0 0 0 " + std::to_string(ticks) + " 0 0 0";
  for (int i = 18; i <= 52; ++i) line += " 0";
  return line + "\n";
}

class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID in the name keeps test processes running at the same time out of each other's
    // tree.
    root_ = fs::temp_directory_path() / ("rtmmetrics" + std::to_string(::getpid()));
    for (int pid : {201, 202}) {
      fs::create_directories(root_ / "proc" / std::to_string(pid));
      std::ofstream(root_ / "proc" / std::to_string(pid) / "stat") << Stat(10);
      // The resident size works out to as many MiB as the process ID, 201 and 202, so each
      // instance's memory can be told apart in the results.
      std::ofstream(root_ / "proc" / std::to_string(pid) / "status")
          << "VmRSS:\t" << pid * 1024 << " kB\n";
    }
    fs::create_directories(root_ / "cgroup/cpu");
    fs::create_directories(root_ / "cgroup/memory");
    // These give a limit of 200000 * 1000 / 100000 = 2000 millicores; the memory files below give
    // a limit of 1024 MiB and a usage of 512 MiB.
    std::ofstream(root_ / "cgroup/cpu/cpu.cfs_period_us") << "100000\n";
    std::ofstream(root_ / "cgroup/cpu/cpu.cfs_quota_us") << "200000\n";
    std::ofstream(root_ / "cgroup/cpu/cpuacct.usage") << "0\n";
    std::ofstream(root_ / "cgroup/memory/memory.limit_in_bytes") << "1073741824\n";
    std::ofstream(root_ / "cgroup/memory/memory.usage_in_bytes") << "536870912\n";
    ::unsetenv("KORVEN_VISIBLE_DEVICES");
  }
  void TearDown() override { fs::remove_all(root_); }
  rm::MetricsOptions Options(std::string type) {
    rm::MetricsOptions o;
    o.metricsCollectorType = std::move(type);
    o.procMetricsCPU = 4000;
    o.procMetricsMemory = 8192;
    o.roots.proc = (root_ / "proc").string();
    o.roots.cgroup = (root_ / "cgroup").string();
    o.timer = &timer_;
    return o;
  }
  // Repeats until nothing is due, since a callback may schedule another that is due at the same
  // fake time.
  void Run() {
    while (timer_.RunDue() > 0) {
    }
  }
  fs::path root_;
  // Declared before the timer, which is constructed with a reference to it.
  cc::FakeClock clock_;
  cc::TimerService timer_{clock_};
  cc::StopSignal stop_;
};

// Checks the exact JSON, first with no instance filed and then with two, and that a delete shows
// in the very next snapshot.
TEST_F(MetricsTest, SnapshotJson) {
  rm::RuntimeMetrics m(Options(""));
  m.CreateSystemMetricsCollector(&stop_);
  Run();
  EXPECT_EQ(taskweave::common::jsoncodec::Marshal(m.CollectMetrics()),
            R"({"SystemResources":{"CPU":{"totalResource":4000,"inUseResource":0},)"
            R"("Memory":{"totalResource":8192,"inUseResource":0}},"FunctionResources":{}})");

  m.CreateInstanceMetricsCollector("urn:f", "i1", 201, 500, 256, &stop_, "rt-1");
  m.CreateInstanceMetricsCollector("urn:f", "i2", 202, 1000, 512, &stop_, "rt-2");
  Run();
  // Lets the instances' CPU windows close. The stat files haven't changed in between, so both
  // report 0 millicores.
  clock_.Advance(100ms);
  Run();
  clock_.Advance(400ms);  // the pod sums poll again
  Run();
  EXPECT_EQ(taskweave::common::jsoncodec::Marshal(m.CollectMetrics()),
            R"({"SystemResources":{"CPU":{"totalResource":4000,"inUseResource":0},)"
            R"("Memory":{"totalResource":8192,"inUseResource":403}},"FunctionResources":{"urn:f":{)"
            R"("i1":{"CPU":{"totalResource":500,"inUseResource":0},"Memory":{"totalResource":256,)"
            R"("inUseResource":201}},"i2":{"CPU":{"totalResource":1000,"inUseResource":0},)"
            R"("Memory":{"totalResource":512,"inUseResource":202}}}}})");

  // A deleted instance leaves the pod's sums with its collectors, before the sums poll again.
  m.DeleteInstanceMetricsCollector("urn:f", "i2", "rt-2");
  // No time has passed since the delete, so the last polled sum would still be 403. The 201 comes
  // from CollectMetrics adding up the remaining instance itself.
  EXPECT_EQ((*m.CollectMetrics().SystemResources)["Memory"].InUseResource, 201);
}

TEST_F(MetricsTest, CgroupAndDevices) {
  fs::create_directories(root_ / "proc/driver/nvidia/gpus/a");
  fs::create_directories(root_ / "proc/driver/nvidia/gpus/b");
  ::setenv("KORVEN_VISIBLE_DEVICES", "0,1", 1);
  rm::RuntimeMetrics m(Options("cgroup"));
  m.CreateSystemMetricsCollector(&stop_);
  ::unsetenv("KORVEN_VISIBLE_DEVICES");
  // The device variable can be cleared before this point because the count was taken while the
  // collectors were created.
  Run();
  auto snap = m.CollectMetrics();
  ASSERT_TRUE(snap.SystemResources);
  auto& sys = *snap.SystemResources;
  // CPU, memory, GPU and accelerator: the last two appear because the GPU directory exists and the
  // device variable was set.
  ASSERT_EQ(sys.size(), 4u);
  EXPECT_EQ(sys["CPU"].TotalResource, 2000);
  EXPECT_EQ(sys["Memory"].TotalResource, 1024);
  EXPECT_EQ(sys["Memory"].InUseResource, 512);
  EXPECT_EQ(sys["nvidia.com/gpu"].TotalResource, 2);
  EXPECT_EQ(sys["nvidia.com/gpu"].InUseResource, 0);
  // Two devices from "0,1". The key is "npu" as long as ACCELERATOR_RESOURCE_NAME is unset or
  // empty.
  EXPECT_EQ(sys["npu"].TotalResource, 2);
}

TEST_F(MetricsTest, InstanceTableLifecycle) {
  rm::RuntimeMetrics m(Options(""));
  // Returns -1 for a URN that is not in the snapshot, which tells a removed function from one
  // listed with no instances.
  auto count = [&](const std::string& urn) -> int {
    auto snap = m.CollectMetrics();
    auto it = snap.FunctionResources->find(urn);
    return it == snap.FunctionResources->end() ? -1 : static_cast<int>(it->second.size());
  };
  m.CreateInstanceMetricsCollector("urn:f", "i1", 201, 1, 1, &stop_, "rt-1");
  m.CreateInstanceMetricsCollector("urn:f", "i2", 202, 1, 1, &stop_, "rt-2");
  EXPECT_EQ(count("urn:f"), 2);
  // A second filing under the same instance replaces the first.
  m.CreateInstanceMetricsCollector("urn:f", "i1", 202, 7, 1, &stop_, "rt-3");
  EXPECT_EQ(count("urn:f"), 2);
  // The limit shows without any timer run, as it does not depend on a measurement. The 7 proves
  // that the second filing is the one in the table.
  EXPECT_EQ((*m.CollectMetrics().FunctionResources)["urn:f"]["i1"]["CPU"].TotalResource, 7);
  // The replaced runtime's delete leaves the newer collectors alone.
  LogCapture capture;
  m.DeleteInstanceMetricsCollector("urn:f", "i1", "rt-1");
  EXPECT_EQ(count("urn:f"), 2);
  m.DeleteInstanceMetricsCollector("urn:f", "i1", "rt-3");
  EXPECT_EQ(count("urn:f"), 1);
  m.DeleteInstanceMetricsCollector("urn:f", "i2", "rt-2");
  // Deleting the last instance removes the function's own entry too, hence -1 and not 0.
  EXPECT_EQ(count("urn:f"), -1);
  m.DeleteInstanceMetricsCollector("urn:never", "i9", "rt-9");
  EXPECT_EQ(capture.Count("function Urn urn:never does not exist for instance i9"), 1);
  // Of the two deletes for i1 only the one by rt-3 logs this; the one by rt-1 logs that the
  // collectors are kept.
  EXPECT_EQ(capture.Count("instance metrics collector for instance i1 is deleted"), 1);
}

}  // namespace
