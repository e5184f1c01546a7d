// Instance: one lease of a function instance granted by the faas scheduler.
//
// The lease is a small state machine on a TimerService, not a thread: one timer is pending at a
// time (the retain point at leaseSpan - 20 ms, or the release point at leaseSpan), each arming
// bumps a generation number so a stale firing is ignored, and the blocking retain and release
// calls run through the runtime's `run` (an executor), never on the timer thread. While a
// retain is under way the only pending timer is its deadline, one lease span: a retain not
// answered by then fails like any other (the lease then ends) and its late answer is ignored.
//
// The request counter is per instance, under the instance's own mutex; a report takes the
// window and starts a new one.
//
// Callbacks and checks are registered before Arm(); they are read without a lock afterwards.
// StartRequest, EndRequest, CanRelease and RequestsInFlight are safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/common/concurrency/clock.h"
#include "pkg/common/concurrency/timer_service.h"
#include "pkg/common/result/result.h"

namespace taskweave::frontend_invoke::instancepool {

inline constexpr std::string_view kInstanceReleased = "instance released";
inline constexpr std::string_view kWaitingTimeout = "waiting timeout for an instance";
// The retain point comes this long before the end of the lease.
inline constexpr std::chrono::milliseconds kRetainAhead{20};

// The figures of one report: requests ended in the window and their mean time in whole
// milliseconds (-1 when none ended).
struct InstanceProcessMetrics {
  int64_t ProcReqNum = 0;
  int64_t AvgProcTime = -1;
  friend bool operator==(const InstanceProcessMetrics&, const InstanceProcessMetrics&) = default;
};

// The party that granted a lease and takes its renewals and its end. Each call waits at most
// `within` for its answer.
class LeaseManager {
 public:
  virtual ~LeaseManager() = default;
  virtual Status ReleaseInstance(const std::string& threadID, const InstanceProcessMetrics& metrics,
                                 std::chrono::milliseconds within) = 0;
  virtual Status RetainInstance(const std::string& threadID, const InstanceProcessMetrics& metrics,
                                std::chrono::milliseconds within) = 0;
};

// Where leases keep time and run their blocking calls.
struct LeaseRuntime {
  common::concurrency::Clock* clock = nullptr;
  common::concurrency::TimerService* timers = nullptr;
  std::function<void(std::function<void()>)> run;
};
// The steady clock, the default timer service and the default executor.
const LeaseRuntime& DefaultLeaseRuntime();

struct RequestTraceInfo {
  std::string_view RequestID;
  std::string_view TraceID;
};

// Times the requests of one instance.
class MetricsCounter {
 public:
  explicit MetricsCounter(common::concurrency::Clock& clock) : clock_(clock) {}
  // Records a start or an end at the current time.
  void Record(std::string_view requestID, bool start);
  // Takes a report and starts a new window.
  InstanceProcessMetrics ReportMetrics();
  // Later records are ignored.
  void Stop();

 private:
  common::concurrency::Clock& clock_;
  std::mutex mu_;
  bool stopped_ = false;
  std::unordered_map<uint64_t, common::concurrency::Clock::TimePoint> starts_;
  int64_t count_ = 0;
  int64_t totalMs_ = 0;
};

class Instance : public std::enable_shared_from_this<Instance> {
 public:
  using Callback = std::function<void()>;
  using RequestCallback = std::function<void(const RequestTraceInfo&)>;

  static std::shared_ptr<Instance> Create(std::string id, std::string threadID, int64_t leaseSpanMs,
                                          std::shared_ptr<LeaseManager> leaseManager,
                                          const LeaseRuntime& runtime = DefaultLeaseRuntime());
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  const std::string& InstanceID() const { return id_; }
  const std::string& ThreadID() const { return threadID_; }
  int64_t LeaseSpan() const { return leaseSpanMs_; }

  // Registration, before Arm().
  void SetMetricsCallback(std::function<void(const InstanceProcessMetrics&)> fn);
  void AddReleaseCallback(Callback fn);
  void AddRequestStartCallback(RequestCallback fn);
  void AddRequestEndCallback(RequestCallback fn);
  void AddReleaseCheck(std::function<bool()> fn);
  // Starts the lease clock: the first retain point is leaseSpan - 20 ms from now.
  void Arm();

  // "instance released" once the release has begun.
  Status StartRequest(std::string_view requestID, std::string_view traceID);
  void EndRequest(std::string_view requestID, std::string_view traceID);
  // The instance is gone (its calls fail because it no longer exists): the lease ends now,
  // as at its release point, and later StartRequest calls fail at once. Idempotent.
  void Discard();
  // No request in flight and every release check true (last registered first).
  bool CanRelease() const;
  int32_t RequestsInFlight() const { return inFlight_.load(std::memory_order_acquire); }
  bool Released() const { return released_.load(std::memory_order_acquire) != 0; }
  // The report taken at the release.
  InstanceProcessMetrics LastMetrics() const;

 private:
  Instance(std::string id, std::string threadID, int64_t leaseSpanMs,
           std::shared_ptr<LeaseManager> leaseManager, const LeaseRuntime& runtime);
  using TimePoint = common::concurrency::Clock::TimePoint;
  // What a pending timer stands for.
  enum class Point { kRetain, kRetainDeadline, kRelease };
  void ScheduleLocked(TimePoint at, Point point);
  void OnTimer(uint64_t generation, Point point);
  void Retain();
  void Release();
  InstanceProcessMetrics TakeReport();

  const std::string id_;
  const std::string threadID_;
  const int64_t leaseSpanMs_;
  const std::shared_ptr<LeaseManager> leaseManager_;
  const LeaseRuntime runtime_;
  MetricsCounter counter_;

  std::function<void(const InstanceProcessMetrics&)> metricsCallback_;
  std::vector<Callback> releaseCallbacks_;
  std::vector<RequestCallback> startCallbacks_;
  std::vector<RequestCallback> endCallbacks_;
  std::vector<std::function<bool()>> releaseChecks_;

  std::atomic<int32_t> released_{0};
  std::atomic<int32_t> inFlight_{0};

  // The lease state machine.
  mutable std::mutex mu_;
  uint64_t generation_ = 0;
  uint64_t retainGeneration_ = 0;  // the generation a retain under way belongs to
  bool ended_ = false;             // the release has been decided
  TimePoint releaseAt_{};
  common::concurrency::Timer timer_;
  InstanceProcessMetrics lastMetrics_;
};

}  // namespace taskweave::frontend_invoke::instancepool
