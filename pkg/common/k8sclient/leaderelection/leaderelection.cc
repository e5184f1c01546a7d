/*
 * Lets one of several candidates lead by keeping a shared record, read and written through
 * config_.Lock. Run campaigns until TryAcquireOrRenew succeeds, starts OnStartedLeading on a
 * thread of its own, and renews until stopped or until renewals fail for too long; it ends with
 * OnStoppedLeading. The last record seen and the local time it was seen are kept under mu_, and
 * whether another's lease has run out is judged from that local time, not from the times written
 * in the record.
 */
#include "pkg/common/k8sclient/leaderelection/leaderelection.h"

#include <condition_variable>
#include <ctime>
#include <random>
#include <thread>

#include "pkg/common/logger/log.h"

namespace taskweave::common::k8sclient::leaderelection {

using Duration = concurrency::Clock::Duration;

// Gives UTC with six digits of microseconds: 1500000 us after the epoch is second 1 and remainder
// 500000, so "1970-01-01T00:00:01.500000Z". The text takes 27 characters, well within the buffer.
std::string FormatMicroTime(std::chrono::system_clock::time_point t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%06dZ", static_cast<int>(us % 1000000));
  return buf;
}

Result<std::unique_ptr<LeaderElector>> LeaderElector::New(LeaderElectionConfig config) {
  // A leader gives up after RenewDeadline, while others wait LeaseDuration before taking over; the
  // lease must be the longer one so that the old leader stops first.
  if (config.LeaseDuration <= config.RenewDeadline) {
    return Fail("leaseDuration must be greater than renewDeadline");
  }
  auto retryNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(config.RetryPeriod);
  auto jittered = std::chrono::nanoseconds(
      static_cast<int64_t>(kJitterFactor * static_cast<double>(retryNanos.count())));
  // Leaves room within one deadline for a retry after a failed renewal.
  if (config.RenewDeadline <= jittered) {
    return Fail("renewDeadline must be greater than retryPeriod*JitterFactor");
  }
  if (config.LeaseDuration < std::chrono::nanoseconds(1)) {
    return Fail("leaseDuration must be greater than zero");
  }
  if (config.RenewDeadline < std::chrono::nanoseconds(1)) {
    return Fail("renewDeadline must be greater than zero");
  }
  if (config.RetryPeriod < std::chrono::nanoseconds(1)) {
    return Fail("retryPeriod must be greater than zero");
  }
  // These two callbacks and the lock are used later without a test, so they are required here;
  // OnNewLeader may be empty.
  if (!config.Callbacks.OnStartedLeading) return Fail("OnStartedLeading callback must not be nil");
  if (!config.Callbacks.OnStoppedLeading) return Fail("OnStoppedLeading callback must not be nil");
  if (!config.Lock) return Fail("Lock must not be nil.");
  return std::unique_ptr<LeaderElector>(new LeaderElector(std::move(config)));
}

LeaderElector::LeaderElector(LeaderElectionConfig config)
    : config_(std::move(config)),
      clock_(config_.clock != nullptr ? *config_.clock : concurrency::SystemClock()) {}

// Answers from the last record seen and does not look at the clock: after failed renewals it stays
// true until another holder's record is read or the lease is released.
bool LeaderElector::IsLeader() const {
  std::lock_guard lock(mu_);
  return observed_ && observed_->HolderIdentity == config_.Lock->Identity();
}

std::string LeaderElector::GetLeader() const {
  std::lock_guard lock(mu_);
  return observed_ ? observed_->HolderIdentity : std::string();
}

// Nothing notifies the local condition variable, so only the stop token or the time ends the wait.
// It waits in real time, even when the config supplies its own clock.
bool LeaderElector::Sleep(std::stop_token stop, Duration d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  (void)cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

// Adds a random part of up to kJitterFactor times d, so waiting candidates do not all try at once:
// for d = 2 s and f = 0.5 the wait is 3 s. The generator is per thread because it must not be
// shared without a lock.
Duration LeaderElector::Jittered(Duration d) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  double f = std::uniform_real_distribution<double>(0, kJitterFactor)(rng);
  return d + std::chrono::duration_cast<Duration>(d * f);
}

// One attempt, for both campaigning and renewing: reads the record, creates it if there is none,
// gives up if another holds it, and otherwise writes its own. True means this candidate's record
// was written.
bool LeaderElector::TryAcquireOrRenew() {
  std::string now = FormatMicroTime(std::chrono::system_clock::now());
  auto leaseSeconds = std::chrono::duration_cast<std::chrono::seconds>(config_.LeaseDuration);
  // The record counts whole seconds, so a lease of 500 ms would become 0; it is raised to 1.
  LeaderElectionRecord record{config_.Lock->Identity(),
                              static_cast<int>(std::max<int64_t>(1, leaseSeconds.count())), now,
                              now, 0};
  auto old = config_.Lock->Get();
  if (!old) {
    logger::GetLogger().Errorf("error retrieving resource lock %s: %s", config_.Lock->Describe(),
                               old.error().Text());
    return false;
  }
  if (!old->has_value()) {
    if (auto st = config_.Lock->Create(record); !st) {
      logger::GetLogger().Errorf("error initially creating leader election record: %s",
                                 st.error().Text());
      return false;
    }
    std::lock_guard lock(mu_);
    observed_ = record;
    observedTime_ = clock_.Now();
    return true;
  }
  const LeaderElectionRecord& current = **old;
  bool leader;
  {
    std::lock_guard lock(mu_);
    // Any change in the record, such as a new renew time, restarts the countdown. With a lease of
    // 15 s, a record first seen at 100 s is respected until 115 s; a renewal seen at 110 s moves
    // that to 125 s. A candidate that has just started therefore waits a full lease, however old
    // the record is.
    if (!observed_ || !(*observed_ == current)) {
      observed_ = current;
      observedTime_ = clock_.Now();
    }
    leader = observed_->HolderIdentity == config_.Lock->Identity();
    // An empty holder means the lease was released, so it can be taken without waiting.
    if (!current.HolderIdentity.empty() && observedTime_ + config_.LeaseDuration > clock_.Now() &&
        !leader) {
      return false;  // held by another whose lease has not run out
    }
  }
  if (leader) {
    // A renewal keeps the acquire time and the count; a takeover keeps the fresh acquire time and
    // adds one, so 3 becomes 4.
    record.AcquireTime = current.AcquireTime;
    record.LeaderTransitions = current.LeaderTransitions;
  } else {
    record.LeaderTransitions = current.LeaderTransitions + 1;
  }
  if (auto st = config_.Lock->Update(record); !st) {
    logger::GetLogger().Errorf("Failed to update lock: %s", st.error().Text());
    return false;
  }
  std::lock_guard lock(mu_);
  // Stored only after the write succeeded; on a failed Update the record read above stays as the
  // one observed.
  observed_ = record;
  observedTime_ = clock_.Now();
  return true;
}

void LeaderElector::ReportTransition() {
  std::string leader = GetLeader();
  if (leader == reportedLeader_) return;
  // An empty leader is remembered but not reported, so when A releases and later returns, A is
  // reported again. mu_ is not held during the callback, which may thus call GetLeader.
  reportedLeader_ = leader;
  if (config_.Callbacks.OnNewLeader && !leader.empty()) config_.Callbacks.OnNewLeader(leader);
}

void LeaderElector::Release() {
  if (!IsLeader()) return;
  LeaderElectionRecord record;
  {
    std::lock_guard lock(mu_);
    // IsLeader was true, so observed_ is set. The count is carried over so that the next holder
    // goes on from it; the holder stays empty, which lets others take the lease at once.
    record.LeaderTransitions = observed_->LeaderTransitions;
  }
  std::string now = FormatMicroTime(std::chrono::system_clock::now());
  record.LeaseDurationSeconds = 1;
  record.AcquireTime = now;
  record.RenewTime = now;
  if (auto st = config_.Lock->Update(record); !st) {
    logger::GetLogger().Errorf("Failed to release lock: %s", st.error().Text());
    return;
  }
  std::lock_guard lock(mu_);
  observed_ = record;
  observedTime_ = clock_.Now();
}

void LeaderElector::Run(std::stop_token stop) {
  // Campaign.
  bool acquired = false;
  while (!stop.stop_requested()) {
    acquired = TryAcquireOrRenew();
    ReportTransition();
    if (acquired) break;
    if (!Sleep(stop, Jittered(config_.RetryPeriod))) break;
  }
  if (!acquired) {
    // Called even when this candidate never led, so the callback must not assume that
    // OnStartedLeading ran.
    config_.Callbacks.OnStoppedLeading();
    return;
  }
  logger::GetLogger().Infof("successfully acquired lease %s", config_.Lock->Describe());
  // A stop source apart from the caller's, because leading also ends when renewals fail and nobody
  // has asked Run to stop.
  std::stop_source leading;
  std::jthread started(
      [this, token = leading.get_token()] { config_.Callbacks.OnStartedLeading(token); });
  // Renew until a renewal does not succeed within the renew deadline.
  while (!stop.stop_requested()) {
    auto deadline = clock_.Now() + config_.RenewDeadline;
    bool renewed = false;
    for (;;) {
      renewed = TryAcquireOrRenew();
      if (renewed || stop.stop_requested()) break;
      // Gives up when the next try would fall after the deadline. With a deadline of 10 s and a
      // retry period of 2 s, a failure at 7 s is retried at 9 s; a failure at 9 s ends leadership,
      // since 11 is past 10.
      if (clock_.Now() + config_.RetryPeriod > deadline) break;
      if (!Sleep(stop, config_.RetryPeriod)) break;
    }
    ReportTransition();
    if (!renewed) {
      if (!stop.stop_requested()) {
        logger::GetLogger().Infof("failed to renew lease %s: timed out waiting for the condition",
                                  config_.Lock->Describe());
      }
      break;
    }
    if (!Sleep(stop, config_.RetryPeriod)) break;
  }
  leading.request_stop();
  // Only a requested stop releases the lease; after failed renewals the record is left as it is.
  if (config_.ReleaseOnCancel && stop.stop_requested()) Release();
  config_.Callbacks.OnStoppedLeading();
  // Run returns only after OnStartedLeading has, so that callback must return when its token is
  // stopped.
  started.join();
}

}  // namespace taskweave::common::k8sclient::leaderelection
