// The frontend's futures of asynchronous invocations and the per-invocation request statuses.
//
// A Future is filled once by its invocation (Complete) and taken once by a query; a query that
// waits registers a continuation (OnDone) instead of holding a thread. The Manager keeps both
// maps in shards chosen by the id's hash; in each shard the futures' lock comes before the
// statuses' lock, and only the cleaner holds both. Everything lives in memory: a restart loses
// every future. All calls are safe from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/common/concurrency/clock.h"
#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/concurrency/timer_service.h"
#include "pkg/common/httpserver/http.h"
#include "pkg/common/result/result.h"

namespace taskweave::frontend_invoke::future {

// One running invocation: where it was sent and whether it was cancelled. Lock-free.
class RequestStatus {
 public:
  void UpdateDest(std::string dest) {
    dest_.store(std::make_shared<const std::string>(std::move(dest)));
  }
  // Empty when never written.
  std::string Dest() const {
    auto d = dest_.load();
    return d ? *d : std::string();
  }
  void Cancel() { canceled_.store(1); }
  bool IsCanceled() const { return canceled_.load() == 1; }

 private:
  std::atomic<std::shared_ptr<const std::string>> dest_;
  std::atomic<std::uint32_t> canceled_{0};
};

// The outcome of one asynchronous invocation.
class Future {
 public:
  using Continuation = std::function<void(Future&)>;

  // Stores the outcome and runs the waiting continuation (on this thread). Once.
  void Complete(Status err, common::httpserver::Response response,
                common::concurrency::Clock::TimePoint at);
  // Runs fn once the future is complete: at once when it is, else from Complete. One waiter at
  // a time; returns a ticket for Unwait.
  std::uint64_t OnDone(Continuation fn);
  // Takes the waiter of that ticket back if it has not run: true when it was taken back.
  bool Unwait(std::uint64_t ticket);
  bool Done() const;
  // Read only once Done (the continuation, or a Done() that returned true).
  common::concurrency::Clock::TimePoint Time() const { return time_; }
  const Status& Err() const { return err_; }
  common::httpserver::Response& Response() { return response_; }

 private:
  mutable std::mutex mu_;
  bool done_ = false;
  std::uint64_t ticket_ = 0;
  Continuation waiter_;
  common::concurrency::Clock::TimePoint time_{};
  Status err_ = Ok();
  common::httpserver::Response response_;
};

class Manager {
 public:
  // `lifetime`: how long an ended future stays fetchable (at least; at most twice that).
  explicit Manager(common::concurrency::Clock::Duration lifetime,
                   common::concurrency::Clock& clock = common::concurrency::SystemClock());

  // Makes a status under the id (replacing one of the same id) and returns it.
  std::shared_ptr<RequestStatus> AddRequestStatus(std::string_view id);
  // Files a status without a copy of the id: the map keeps a view of `stableID`, which must
  // stay valid for as long as the status's owner lives (the synchronous road keeps both in its
  // call record, so an invocation costs one map node and nothing else).
  void AddRequestStatusView(std::string_view stableID, std::shared_ptr<RequestStatus> status);
  // Takes the status out; none when absent.
  std::shared_ptr<RequestStatus> GetRequestStatus(std::string_view id);
  // Drops the status only if it is still this one (a synchronous call's end).
  void RemoveRequestStatus(std::string_view id, const RequestStatus* status);
  void AddFuture(std::string_view id, std::shared_ptr<Future> future);
  // Takes the future out; none when absent.
  std::shared_ptr<Future> GetFuture(std::string_view id);
  // Drops the ended futures older than one lifetime, with their statuses; returns how many.
  std::size_t Clean();

  common::concurrency::Clock& Clock() const { return clock_; }
  common::concurrency::Clock::Duration Lifetime() const { return lifetime_; }
  std::size_t FutureCount() const;
  bool HasFuture(std::string_view id);
  std::size_t StatusCount() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <class V>
  using Map = std::unordered_map<std::string, V, Hash, std::equal_to<>>;
  // Keys view ids kept by the statuses' owners.
  using StatusMap = std::unordered_map<std::string_view, std::shared_ptr<RequestStatus>, Hash>;
  static constexpr std::size_t kShards = 32;
  struct Shard {
    std::mutex futureLock;  // before nextLock
    Map<std::shared_ptr<Future>> futures;
    std::mutex nextLock;
    StatusMap requests;
  };
  Shard& ShardOf(std::string_view id) { return shards_[Hash{}(id) % kShards]; }

  common::concurrency::Clock::Duration lifetime_;
  common::concurrency::Clock& clock_;
  std::array<Shard, kShards> shards_;
};

// Cleans a manager at once (on the caller's thread), then one lifetime after each clean on the
// timer service, until Stop. Start and Stop are called from one thread.
class Cleaner {
 public:
  Cleaner(Manager& manager, common::concurrency::TimerService& timers);
  ~Cleaner() { Stop(); }
  Cleaner(const Cleaner&) = delete;
  Cleaner& operator=(const Cleaner&) = delete;

  void Start();
  // No clean runs once it returns (one in progress is waited for). Idempotent.
  void Stop();

 private:
  void Run();

  Manager& manager_;
  common::concurrency::TimerService& timers_;
  std::mutex mu_;
  bool stopped_ = false;
  common::concurrency::Timer next_;
};

// The lifetime of "http"."resptimeout" (normalised; 1200 s when it is 0 or less).
common::concurrency::Clock::Duration ConfiguredLifetime(std::int64_t respTimeoutSeconds);

// The running frontend's manager, which its start installs and its stop clears; without one (a
// test of the road), a manager made on first use with the configured lifetime.
Manager& GetManager();
void UseManager(Manager* manager);
void ClearManager(const Manager* manager);

}  // namespace taskweave::frontend_invoke::future
