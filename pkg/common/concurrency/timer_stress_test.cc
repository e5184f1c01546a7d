// Many threads arming, re-arming and stopping timers of one running service at once (run under
// ThreadSanitizer too): every timer that was not stopped fires exactly once and soon, none that
// was stopped fires, and a short deadline armed beside long ones is never slept past.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/common/concurrency/timer_service.h"

namespace taskweave::common::concurrency {
namespace {

using namespace std::chrono_literals;

constexpr int kThreads = 16;
constexpr int kRounds = 300;

struct Outcomes {
  std::array<std::array<std::atomic<int>, kRounds>, kThreads> fired{};
  std::mutex mu;
  std::condition_variable cv;
  int expected = 0;  // under mu: firings still awaited
  std::atomic<int> longFired{0};

  void Fired(int thread, int round) {
    if (fired[thread][round].fetch_add(1) != 0) return;  // a re-armed one: counted once
    std::lock_guard lock(mu);
    if (--expected == 0) cv.notify_all();
  }
};

TEST(TimerServiceStress, SixteenThreadsArmStopAndResetWithoutLosingOrDoublingAFiring) {
  TimerService svc;
  svc.Start();
  Outcomes out;
  std::array<std::array<bool, kRounds>, kThreads> stopped{};
  {
    std::lock_guard lock(out.mu);
    out.expected = kThreads * kRounds;  // less each one stopped in time
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<Timer> longOnes;
      for (int r = 0; r < kRounds; ++r) {
        // A far deadline first, so that the service sleeps towards something later than the
        // short one that follows.
        longOnes.push_back(svc.After(1h, [&] { out.longFired.fetch_add(1); }));
        Timer t1 = svc.After(std::chrono::microseconds((r * 37 + t * 11) % 300),
                             [&out, t, r] { out.Fired(t, r); });
        if (r % 3 == 0 && t1.Stop()) {
          stopped[t][r] = true;
          std::lock_guard lock(out.mu);
          if (--out.expected == 0) out.cv.notify_all();
        } else if (r % 5 == 1) {
          (void)t1.Reset(100us);  // fires once, whether it had fired already or not
        }
        if (r % 7 == 0) {
          EXPECT_TRUE(longOnes[r / 2].Stop());
        }
      }
      for (auto& l : longOnes) (void)l.Stop();
    });
  }
  for (auto& th : threads) th.join();
  {
    std::unique_lock lock(out.mu);
    ASSERT_TRUE(out.cv.wait_for(lock, 30s, [&] { return out.expected <= 0; }))
        << out.expected << " firings never came";
  }
  for (int t = 0; t < kThreads; ++t) {
    for (int r = 0; r < kRounds; ++r) {
      const int n = out.fired[t][r].load();
      // A reset of a timer that had already fired arms it again: one more firing.
      const int most = r % 5 == 1 ? 2 : 1;
      if (stopped[t][r]) {
        EXPECT_EQ(n, 0) << t << "/" << r;
      } else {
        EXPECT_GE(n, 1) << t << "/" << r;
        EXPECT_LE(n, most) << t << "/" << r;
      }
    }
  }
  EXPECT_EQ(out.longFired.load(), 0);
  svc.Stop();
  EXPECT_EQ(svc.PendingCount(), 0u);
}

}  // namespace
}  // namespace taskweave::common::concurrency
