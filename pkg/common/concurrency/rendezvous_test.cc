/*
 * Checks that a value passes only when an offer and a take meet, and that a close or a deadline
 * ends the wait on either side. Helper threads make the blocking calls, and short sleeps give them
 * time to reach their wait. The last case instead repeats a three-way race with shifting timing.
 */
#include "pkg/common/concurrency/rendezvous.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace taskweave::common::concurrency {
namespace {

using namespace std::chrono_literals;

TEST(Rendezvous, EachSideWaitsForTheOther) {
  Rendezvous<int> r;
  std::atomic<bool> offered{false};
  std::thread offerer([&] {
    EXPECT_TRUE(r.Offer(7));
    offered = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(offered.load()) << "an offer returned before anyone took it";
  EXPECT_EQ(r.Take(), 7);
  // The flag is set after Offer returns, which may be later than Take's return here, so only the
  // join makes the next check reliable.
  offerer.join();
  EXPECT_TRUE(offered.load());

  std::atomic<bool> took{false};
  std::thread taker([&] {
    EXPECT_EQ(r.Take(), 8);
    took = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(took.load()) << "a take returned without an offer";
  EXPECT_TRUE(r.Offer(8));
  taker.join();
}

TEST(Rendezvous, CloseWakesBothSidesAndIsFinal) {
  // Two objects, because on a single one the offer and the take would meet and both succeed.
  Rendezvous<int> offers, takes;
  std::thread offerer([&] { EXPECT_FALSE(offers.Offer(1)); });
  std::thread taker([&] { EXPECT_EQ(takes.Take(), std::nullopt); });
  std::this_thread::sleep_for(10ms);
  offers.Close();
  takes.Close();
  offerer.join();
  taker.join();
  // The withdrawn value is gone; nothing passes after the close.
  EXPECT_EQ(offers.TakeFor(1ms), std::nullopt);
  EXPECT_FALSE(takes.OfferFor(5, 1ms));
  EXPECT_TRUE(offers.Closed());
}

TEST(Rendezvous, DeadlinesWithdrawTheOfferAndEndTheTake) {
  Rendezvous<int> r;
  const auto start = std::chrono::steady_clock::now();
  // With no taker, the offer gets the free slot at once and spends the whole 20ms waiting to be
  // taken.
  EXPECT_FALSE(r.OfferFor(1, 20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  EXPECT_EQ(r.TakeFor(10ms), std::nullopt);  // the timed-out value was withdrawn
  std::thread offerer([&] { EXPECT_TRUE(r.OfferFor(2, 5s)); });
  EXPECT_EQ(r.TakeFor(5s), 2);
  offerer.join();
}

TEST(Rendezvous, ManyOfferersPassOneAtATime) {
  Rendezvous<int> r;
  constexpr int kOfferers = 8;
  std::vector<std::thread> offerers;
  for (int i = 0; i < kOfferers; ++i) {
    offerers.emplace_back([&r, i] { EXPECT_TRUE(r.Offer(i)); });
  }
  std::set<int> got;
  // Dereferencing is fine because r is never closed and this Take has no deadline. A value
  // delivered twice would leave the set smaller than 8.
  for (int i = 0; i < kOfferers; ++i) got.insert(*r.Take());
  for (auto& t : offerers) t.join();
  EXPECT_EQ(got.size(), static_cast<std::size_t>(kOfferers));
  EXPECT_EQ(r.TakeFor(1ms), std::nullopt);
}

// A close that races an offer and a take: the value is taken exactly when the offer says so.
TEST(Rendezvous, CloseRacesNeverLoseOrDuplicateAValue) {
  int delivered = 0, withdrawn = 0;
  for (int i = 0; i < 2000; ++i) {
    Rendezvous<int> r;
    bool offerOk = false;
    std::optional<int> taken;
    std::thread offerer([&] { offerOk = r.Offer(i); });
    std::thread taker([&] { taken = r.Take(); });
    std::thread closer([&] {
      // Yields 0 to 49 times, so the close lands at varying points: i = 0 closes at once, i = 49
      // yields 49 times, i = 50 starts over.
      for (int spin = i % 50; spin > 0; --spin) std::this_thread::yield();
      r.Close();
    });
    offerer.join();
    taker.join();
    closer.join();
    // Checked after the joins: a failed ASSERT returns from the test, and destroying a joinable
    // std::thread would terminate the process.
    ASSERT_EQ(offerOk, taken.has_value()) << "iteration " << i;
    if (taken) {
      ASSERT_EQ(*taken, i);
      ++delivered;
    } else {
      ++withdrawn;
    }
  }
  EXPECT_EQ(delivered + withdrawn, 2000);
}

}  // namespace
}  // namespace taskweave::common::concurrency
