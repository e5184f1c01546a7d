// LeaderElector: active/standby election over a ResourceLock. A candidate tries to take the
// lock every retry period (with jitter) until it holds it, then renews it every retry period;
// when it cannot renew within the renew deadline it stops leading. A lock whose holder has not
// renewed for a lease duration (as observed by this candidate's clock) may be taken over.
//
// Callbacks: OnStartedLeading runs on a thread of its own, with a stop token requested when
// leading ends; OnNewLeader (on the election thread) reports each change of the observed
// holder; OnStoppedLeading runs on the election thread when Run ends. Run blocks; the other
// calls are safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "pkg/common/concurrency/clock.h"
#include "pkg/common/k8sclient/leaderelection/resourcelock.h"
#include "pkg/common/result/result.h"

namespace taskweave::common::k8sclient::leaderelection {

inline constexpr double kJitterFactor = 1.2;

struct LeaderCallbacks {
  std::function<void(std::stop_token)> OnStartedLeading;
  std::function<void()> OnStoppedLeading;
  std::function<void(const std::string& identity)> OnNewLeader;
};

struct LeaderElectionConfig {
  std::shared_ptr<ResourceLock> Lock;
  concurrency::Clock::Duration LeaseDuration{0};
  concurrency::Clock::Duration RenewDeadline{0};
  concurrency::Clock::Duration RetryPeriod{0};
  LeaderCallbacks Callbacks;
  // Give the lock up when Run is stopped while leading.
  bool ReleaseOnCancel = false;
  std::string Name;
  concurrency::Clock* clock = nullptr;  // null: the system clock
};

class LeaderElector {
 public:
  // Checks the durations ("leaseDuration must be greater than renewDeadline", "renewDeadline
  // must be greater than retryPeriod*JitterFactor", ...), the callbacks and the lock.
  static Result<std::unique_ptr<LeaderElector>> New(LeaderElectionConfig config);

  // Campaigns, leads and renews until renewal fails or stop is requested.
  void Run(std::stop_token stop);
  bool IsLeader() const;
  // The holder identity last observed on the lock ("" when none seen).
  std::string GetLeader() const;

 private:
  explicit LeaderElector(LeaderElectionConfig config);
  bool TryAcquireOrRenew();
  void Release();
  void ReportTransition();
  bool Sleep(std::stop_token stop, concurrency::Clock::Duration d);
  concurrency::Clock::Duration Jittered(concurrency::Clock::Duration d);

  LeaderElectionConfig config_;
  concurrency::Clock& clock_;
  mutable std::mutex mu_;
  std::optional<LeaderElectionRecord> observed_;
  concurrency::Clock::TimePoint observedTime_{};
  std::string reportedLeader_;
};

// A time in the lock's form: RFC 3339 in UTC with microseconds.
std::string FormatMicroTime(std::chrono::system_clock::time_point t);

}  // namespace taskweave::common::k8sclient::leaderelection
