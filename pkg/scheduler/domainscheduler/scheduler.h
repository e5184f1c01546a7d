// The member manager of a domain scheduler: its members (the schedulers one level below), their
// latest resource figures pulled once a second, the self totals that sum them, and the placement
// of creation requests on the most idle fitting member, or on the parent (placement.cc).
//
// addMember only enters the member: its first dial and pull run as a task, so that the caller
// (the global scheduler's lineage call, made under its tree lock) never waits for a member that
// is down or whose TLS dial waits for a connection.
//
// One reader/writer lock guards the member table, every member's figures and counters, the self
// totals and the saved failures. Selection and pre-allocation run under its write side; dials,
// pulls and forwarding calls run outside it. Pulls run as tasks of the executor, started by a
// ticker of the timer service; a member whose pull still runs is skipped at a tick. The stop
// signal ends the pull, summary and sweep tickers; Stop() also cancels the dials in flight and
// waits for the pulls.
// Every call is safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>

#include "pkg/common/concurrency/clock.h"
#include "pkg/common/concurrency/elastic_executor.h"
#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/concurrency/timer_service.h"
#include "pkg/common/grpcconn/grpcconn.h"
#include "pkg/common/result/result.h"
#include "pkg/common/tls/tls.h"
#include "pkg/scheduler/common/resources.h"
#include "pkg/scheduler/common/utils.h"
#include "scheduler_common.pb.h"

namespace taskweave::scheduler::domainscheduler {

namespace pb = ::scheduler;
using ClientConn = taskweave::common::grpcconn::ClientConn;
using Deadline = std::chrono::system_clock::time_point;
using MemberMetrics = scheduler::common::MemberMetrics;

// One member, or the domain scheduler itself (the self member).
struct Member {
  ClientConn Conn;  // null until the first dial and after a drop
  MemberMetrics Metrics;
  std::string MemberName;
  std::string Address;
  bool HeartBeatHealthy = false;
  std::int32_t Level = 0;
  std::string LeaderAddress;  // self member only; empty: no parent
  std::int64_t pullMetricsCount = 0;
  int pullErrorLogCount = 0;
  bool printPullingMetricsErrorLog = true;
  bool pulling = false;     // a pull of this member is under way
  std::uint64_t epoch = 0;  // tells a re-added member from the one a pull started on
};

// The calls that differ between the member kinds. A pull answers the member's figures; a
// forwarding call dials the address when no connection is given (for that call only) and
// retries transport errors until its tries or the deadline run out. A dial gives up, also in
// its pauses, once `stop` (when given) is closed.
using PullMetricsFunc = std::function<Result<MemberMetrics>(const ClientConn&, Deadline)>;
using ForwardScheduleFunc = std::function<Result<pb::ForwardScheduleResponse>(
    const ClientConn&, const std::string& address, const pb::ForwardScheduleRequest&, Deadline)>;
using DialFunc = std::function<Result<ClientConn>(
    const std::string& address, const taskweave::common::concurrency::StopSignal* stop)>;

struct Handlers {
  PullMetricsFunc pullMetricsFunc;
  ForwardScheduleFunc downForwardScheduleFunc;
  ForwardScheduleFunc upForwardScheduleFunc;
  DialFunc dialFunc;
  std::string pullFailureFormat;  // "%s" member name, "%s" error
};

// Timings and seams; the defaults are the system's.
struct Settings {
  std::chrono::nanoseconds pullMetricsInterval = std::chrono::seconds(1);
  std::chrono::nanoseconds pullDeadline = std::chrono::seconds(1);
  std::chrono::nanoseconds summaryInterval = std::chrono::seconds(120);
  // A saved failure is forgotten this long after its last save; swept at the same period.
  std::chrono::nanoseconds failureTTL = std::chrono::minutes(10);
  // The deadline of a forwarding attempt when the incoming call has none.
  std::chrono::nanoseconds forwardTimeout = std::chrono::seconds(900);
  int forwardTries = 60;
  std::chrono::nanoseconds forwardPause = std::chrono::milliseconds(100);
  int dropConnectionAfter = 5;  // consecutive failed pull calls
  taskweave::common::tls::MutualTLSConfig mutualTLS;
  scheduler::common::DialRetryOptions dial;
  taskweave::common::concurrency::TimerService* timers = nullptr;       // null: the process's
  taskweave::common::concurrency::ElasticExecutor* executor = nullptr;  // null: the process's
  taskweave::common::concurrency::Clock* clock = nullptr;               // null: steady clock
  bool startTasks = true;  // false: no tickers (tests call PullAll and Sweep)
};

// The member manager's operations, as the server calls them.
class DomainScheduler {
 public:
  virtual ~DomainScheduler() = default;
  virtual Status addMember(const std::string& name, const std::string& address) = 0;
  virtual Status deleteMember(const std::string& name, const std::string& address) = 0;
  // Every outcome is an answer; the deadline bounds each forwarding attempt.
  virtual Result<pb::ForwardScheduleResponse> forwardSchedule(pb::ForwardScheduleRequest request,
                                                              Deadline deadline) = 0;
  virtual pb::SchedulerMetrics selfMetrics() = 0;
  virtual std::map<std::string, pb::SchedulerMetrics> subdomainSchedulersMetrics() = 0;
  virtual void updateSelfLeader(const std::string& address) = 0;
};

class BaseScheduler : public DomainScheduler {
 public:
  BaseScheduler(std::string name, std::string address, std::int32_t level, Handlers handlers,
                taskweave::common::concurrency::StopSignal stop, Settings settings = {});
  ~BaseScheduler() override;  // Stop()
  BaseScheduler(const BaseScheduler&) = delete;
  BaseScheduler& operator=(const BaseScheduler&) = delete;

  Status addMember(const std::string& name, const std::string& address) override;
  Status deleteMember(const std::string& name, const std::string& address) override;
  Result<pb::ForwardScheduleResponse> forwardSchedule(pb::ForwardScheduleRequest request,
                                                      Deadline deadline) override;
  pb::SchedulerMetrics selfMetrics() override;
  std::map<std::string, pb::SchedulerMetrics> subdomainSchedulersMetrics() override;
  void updateSelfLeader(const std::string& address) override;

  // Replaces a member's figures and adds the change to the self totals.
  void updateMemberMetrics(const std::string& name, const MemberMetrics& figures);

  // Ends the tickers, cancels the dials in flight and waits for the pulls. Idempotent.
  void Stop();

  // What a tick runs: one pull task per member whose previous pull has ended.
  void PullAll();
  // Drops the saved failures older than the TTL.
  void Sweep();
  // Waits until no pull runs (tests).
  void WaitPulls();

  // Copies for tests and the summary.
  Member Self() const;
  std::optional<Member> GetMember(const std::string& name) const;
  std::size_t SavedFailures() const;
  const std::string& Name() const { return name_; }
  std::int32_t Level() const { return level_; }

 private:
  struct ScheduleErr {
    int errCode = 0;
    std::string errMsg;
    taskweave::common::concurrency::Clock::TimePoint saved;
  };
  using UnavailableSet = std::set<std::string, std::less<>>;
  // What a forwarding attempt needs of the selected member, copied under the lock.
  struct Selected {
    std::string name;
    std::string address;
    ClientConn conn;
    std::string resources;  // the member's figures as text, for the log
  };

  // Members.
  void pullSpecifiedMembersMetrics(const std::string& name, std::uint64_t epoch);
  void pullDone(const std::string& name, std::uint64_t epoch);
  void updateMemberMetricsLocked(Member& member, const MemberMetrics& figures);
  void accumulate(const MemberMetrics& newer, const MemberMetrics& older);
  void printResource();
  void startTask();
  void endTask();

  // Placement (placement.cc).
  std::optional<pb::ForwardScheduleResponse> forwardScheduleToMember(
      pb::ForwardScheduleRequest& request, Deadline deadline);
  Result<Selected> selectMember(const pb::ForwardScheduleRequest& request,
                                const UnavailableSet& unavailable);
  // Under the write lock.
  Result<std::string> selectMostIdleMember(const pb::ForwardScheduleRequest& request,
                                           const UnavailableSet& unavailable);
  Result<std::map<std::string, int>> filterAndScorer(const pb::ForwardScheduleRequest& request,
                                                     const UnavailableSet& unavailable);
  void preUpdateMetrics(const std::string& name, const pb::ForwardScheduleRequest& request);
  Selected selected(const Member& m) const;
  void confirmedMetrics(const std::optional<pb::ForwardScheduleResponse>& answer,
                        const pb::ForwardScheduleRequest& request, const std::string& name);
  pb::ForwardScheduleResponse forwardToUpScheduler(pb::ForwardScheduleRequest& request,
                                                   Deadline deadline);
  void saveLatestSchedulerErr(const pb::ForwardScheduleResponse& answer,
                              const std::string& requestID);
  std::optional<ScheduleErr> getLatestSchedulerErr(const std::string& requestID) const;

  const std::string name_;
  const std::int32_t level_;
  const Handlers handlers_;
  const Settings settings_;
  taskweave::common::concurrency::StopSignal stop_;
  taskweave::common::concurrency::TimerService& timers_;
  taskweave::common::concurrency::ElasticExecutor& executor_;
  taskweave::common::concurrency::Clock& clock_;

  mutable std::shared_mutex mux_;
  Member self_;
  std::map<std::string, Member, std::less<>> membersMap_;
  std::map<std::string, ScheduleErr, std::less<>> latestScheduleErr_;
  std::uint64_t nextEpoch_ = 0;

  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  int tasks_ = 0;
  bool stopped_ = false;
  // Closed by Stop() and by the stop signal: the dials in flight give up.
  taskweave::common::concurrency::StopSignal dialStop_;
  std::optional<std::stop_callback<std::function<void()>>> onStopDials_;
  taskweave::common::concurrency::Timer tick_;
  taskweave::common::concurrency::Timer summary_;
  taskweave::common::concurrency::Timer sweep_;
  std::optional<std::stop_callback<std::function<void()>>> onStop_;
};

// The default handlers of each member kind over gRPC (calls.cc): level 1 pulls and forwards to
// local schedulers, a higher level to domain schedulers; both forward up to a domain scheduler.
Handlers LocalSchedulerHandlers(const Settings& settings);
Handlers DomainSchedulerHandlers(const Settings& settings);

// Level 1: members are local schedulers.
class LocalSchedulerMgr final : public BaseScheduler {
 public:
  LocalSchedulerMgr(std::string name, std::string address, std::int32_t level,
                    taskweave::common::concurrency::StopSignal stop, Settings settings = {})
      : BaseScheduler(std::move(name), std::move(address), level, LocalSchedulerHandlers(settings),
                      std::move(stop), settings) {}
};

// Level above 1: members are domain schedulers of the level below.
class DomainSchedulerMgr final : public BaseScheduler {
 public:
  DomainSchedulerMgr(std::string name, std::string address, std::int32_t level,
                     taskweave::common::concurrency::StopSignal stop, Settings settings = {})
      : BaseScheduler(std::move(name), std::move(address), level, DomainSchedulerHandlers(settings),
                      std::move(stop), settings) {}
};

// The SchedulerMetrics form of figures: resources keyed "CPU", "Memory" and each custom name,
// the label table and the node count.
pb::SchedulerMetrics ToSchedulerMetrics(const MemberMetrics& m);

}  // namespace taskweave::scheduler::domainscheduler
