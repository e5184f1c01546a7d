/*
 * Tests the memory guard with a made-up statm file, a fake clock and an environment given as a
 * map. Most tests build a monitor through Guard::Make, then write samples, advance the clock and
 * run the due timers by hand, so the amounts are exact. The last two use a BusContext and a real
 * timer service to cover the shared instance and the ending of a running sampler.
 */
#include "pkg/functionbus/monitor/monitor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "test/support/logging/log_capture.h"

namespace taskweave::functionbus::monitor {
namespace {

namespace concurrency = taskweave::common::concurrency;
using taskweave::test::support::logging::LogCapture;
using namespace std::chrono_literals;

// Gives each test its own directory in place of /proc, with process 4242 and pages of 10 bytes, so
// a sample of 30 pages reads as 300 bytes.
class Guard : public ::testing::Test {
 protected:
  Guard() {
    // Has to be a writable array, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/fbmonitor.XXXXXX";
    root_ = mkdtemp(tmpl);
    std::filesystem::create_directories(root_ + "/4242");
  }
  ~Guard() override { std::filesystem::remove_all(root_); }

  void WriteStatm(const std::string& text) { std::ofstream(root_ + "/4242/statm") << text; }
  std::shared_ptr<MemMonitor> Make(std::map<std::string, std::string> env) {
    MemMonitor::Options o;
    o.timers = &timers_;
    o.procRoot = root_;
    o.pid = 4242;
    o.pageSize = 10;
    // Captures the map by value, because the monitor keeps this function in its options after Make
    // has returned.
    o.getenv = [env](const char* name) {
      auto it = env.find(name);
      return it == env.end() ? std::string() : it->second;
    };
    auto m = std::make_shared<MemMonitor>(std::move(o));
    m->Init();
    return m;
  }

  std::string root_;
  concurrency::FakeClock clock_;
  // Built on clock_ and therefore declared after it.
  concurrency::TimerService timers_{clock_};
};

// No timer is run here, so the used amount consists of reservations alone. After 800 bytes are
// taken, adding UINT64_MAX would wrap to 799, which a test of the plain sum would admit.
TEST_F(Guard, AdmitsUpToTheThreshold) {
  auto m = Make({{"MEM_THRESHOLD_PERCENTAGE", "80"}, {"MEM_LIMIT", "1000"}});
  ASSERT_TRUE(m->Enabled());
  EXPECT_EQ(m->Threshold(), 800u);
  LogCapture capture;
  EXPECT_TRUE(m->Allow(800));
  EXPECT_FALSE(m->Allow(1));
  EXPECT_EQ(capture.Count("memory threshold triggered, current=800 want=1 threshold=800"), 1);
  // A huge request must not wrap around the limit.
  EXPECT_FALSE(m->Allow(UINT64_MAX));
}

TEST_F(Guard, SamplesOverwriteReservations) {
  // Written before the first period ends, as Init itself takes no sample.
  WriteStatm("100 30 5 1 0 20 0\n");
  auto m = Make({{"MEM_THRESHOLD_PERCENTAGE", "50"}, {"MEM_LIMIT", "1000"}});
  EXPECT_TRUE(m->Allow(400));
  EXPECT_EQ(m->Used(), 400u);
  // One millisecond short of the default period of one second, so nothing is due yet.
  clock_.Advance(999ms);
  EXPECT_EQ(timers_.RunDue(), 0u);
  clock_.Advance(1ms);
  EXPECT_EQ(timers_.RunDue(), 1u);
  EXPECT_EQ(m->Used(), 300u);  // 30 pages of 10 bytes
  // The sample has replaced the reserved 400 with 300, which leaves exactly 200 up to the
  // threshold of 500.
  EXPECT_TRUE(m->Allow(200));
  EXPECT_FALSE(m->Allow(1));
  // The sampler re-arms itself after each sample.
  WriteStatm("100 45 5");
  clock_.Advance(1s);
  EXPECT_EQ(timers_.RunDue(), 1u);
  EXPECT_EQ(m->Used(), 450u);

  LogCapture capture;
  m->Stop();
  EXPECT_EQ(capture.Count("memory monitor stopped"), 1);
  clock_.Advance(1s);
  EXPECT_EQ(timers_.RunDue(), 0u);
}

// Starts from a good sample of 20 pages, 200 bytes. Each bad one must log its error with rss=200
// and leave that amount in place.
TEST_F(Guard, BadSamplesKeepTheLastValue) {
  auto m = Make({{"MEM_THRESHOLD_PERCENTAGE", "50"}, {"MEM_LIMIT", "1000"}});
  WriteStatm("100 20 1");
  m->Sample();
  ASSERT_EQ(m->Used(), 200u);
  struct Case {
    std::string statm;
    std::string err;
  };
  const Case cases[] = {
      {"12345", "err:invalid statm fields"},
      {"100 x 1", "err:strconv.ParseUint: parsing \"x\": invalid syntax"},
      {"", "err:invalid statm fields"},
  };
  for (const auto& c : cases) {
    WriteStatm(c.statm);
    LogCapture capture;
    m->Sample();
    EXPECT_EQ(m->Used(), 200u) << c.statm;
    EXPECT_EQ(
        capture.Count("memory monitor get rss failed, curPid=4242, pageSize=10, rss=200, " + c.err),
        1)
        << c.statm;
  }
  std::filesystem::remove(root_ + "/4242/statm");
  LogCapture capture;
  m->Sample();
  EXPECT_EQ(capture.Count("err:open " + root_ + "/4242/statm: no such file or directory"), 1);
}

// A variable that is missing from the map reads as an empty string and is rejected like a
// malformed one. The disabled guard then admits any amount.
TEST_F(Guard, InvalidEnvironmentDisables) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string log;
  };
  const Case cases[] = {
      {{{"MEM_LIMIT", "1000"}}, "MEM_THRESHOLD is not valid"},
      {{{"MEM_THRESHOLD_PERCENTAGE", "80"}}, "MEM_LIMIT is not valid"},
      {{{"MEM_THRESHOLD_PERCENTAGE", "-1"}, {"MEM_LIMIT", "1000"}}, "MEM_THRESHOLD is not valid"},
      {{{"MEM_THRESHOLD_PERCENTAGE", "80"}, {"MEM_LIMIT", "1e3"}}, "MEM_LIMIT is not valid"},
  };
  for (const auto& c : cases) {
    LogCapture capture;
    auto m = Make(c.env);
    EXPECT_FALSE(m->Enabled());
    EXPECT_TRUE(m->Allow(UINT64_MAX));
    EXPECT_EQ(capture.Count(c.log), 1) << c.log;
    EXPECT_EQ(timers_.PendingCount(), 0u);  // no sampler
  }
  // The product wraps in 64 bits, as computed by the system.
  auto wrapped = Make({{"MEM_THRESHOLD_PERCENTAGE", "4"}, {"MEM_LIMIT", "9223372036854775808"}});
  EXPECT_EQ(wrapped->Threshold(), 0u);
}

// The 8000 attempts of 3 bytes ask for 24000, more than the 10000 allowed. Exactly 3333 fit, which
// is 9999 bytes; the one byte left is too little for another.
TEST_F(Guard, ConcurrentReservationsNeverExceedTheThreshold) {
  auto m = Make({{"MEM_THRESHOLD_PERCENTAGE", "100"}, {"MEM_LIMIT", "10000"}});
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) admitted += m->Allow(3) ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 3333);
  EXPECT_EQ(m->Used(), 9999u);
}

TEST(GuardAccessor, OncePerContext) {
  common::BusContextOptions o;
  o.env = common::Environment{};
  common::BusContext ctx(o);
  EXPECT_TRUE(InitMemMonitor(ctx));
  EXPECT_TRUE(InitMemMonitor(ctx));
  EXPECT_TRUE(Allow(1, ctx));  // disabled unless the environment sets both values
}

// Ends monitors while their 100-microsecond samplers run on a real timer thread. Even rounds call
// Stop first, odd rounds leave the ending to the destructor.
TEST(GuardStress, StartStopWithRealTimers) {
  concurrency::TimerService timers;
  timers.Start();
  for (int i = 0; i < 50; ++i) {
    MemMonitor::Options o;
    o.timers = &timers;
    o.period = 100us;
    o.getenv = [](const char* name) {
      return std::string(std::string_view(name) == "MEM_LIMIT" ? "100000000000" : "90");
    };
    auto m = std::make_shared<MemMonitor>(std::move(o));
    m->Init();
    std::this_thread::sleep_for(300us);
    (void)m->Allow(1);
    if (i % 2 == 0) m->Stop();
    m.reset();  // also while the sampler runs
  }
  timers.Stop();
}

}  // namespace
}  // namespace taskweave::functionbus::monitor
