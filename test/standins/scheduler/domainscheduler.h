// A stand-in scheduler member for tests, on 127.0.0.1: it serves ForwardSchedule and PullMetrics
// of both DomainSchedulerService and LocalSchedulerService, so it can stand in for a domain
// scheduler (under a parent or beside a local scheduler) and for a local scheduler under a
// domain scheduler. ForwardSchedule answers the scripted code, message, instance id (empty:
// the request's), deploy id and confirmed figures after the scripted delay, or never (held until
// the caller gives up); the next N calls may answer UNAVAILABLE. PullMetrics answers the set
// figures, or fails while pulls are set to fail. QuerySchedulersMetrics answers scripted
// metrics, or stalls (until its caller's deadline or the switch is turned off) while the stall
// switch is on. Every request is recorded. All calls are safe from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domainscheduler_service.pb.h"
#include "pkg/common/result/result.h"
#include "scheduler_common.pb.h"

namespace taskweave::test::standins::scheduler {

struct ForwardAnswer {
  int code = 0;
  std::string message;
  std::string deployID;
  std::string instanceID = {};  // empty: the request's
  std::optional<::scheduler::SchedulerMetrics> confirmed = {};
  std::chrono::milliseconds delay = std::chrono::milliseconds(0);
  bool noAnswer = false;  // hold every call until its deadline or Stop
};

class DomainSchedulerStandin {
 public:
  static Result<std::unique_ptr<DomainSchedulerStandin>> Start(int port = 0);
  ~DomainSchedulerStandin();
  DomainSchedulerStandin(const DomainSchedulerStandin&) = delete;
  DomainSchedulerStandin& operator=(const DomainSchedulerStandin&) = delete;

  int Port() const;
  std::string Address() const { return "127.0.0.1:" + std::to_string(Port()); }
  void Stop();

  void SetAnswer(ForwardAnswer answer);
  // The next n ForwardSchedule calls answer UNAVAILABLE.
  void FailNext(int n);
  std::vector<::scheduler::ForwardScheduleRequest> Requests() const;
  // The "src_instance_id" metadata of each ForwardSchedule call, in arrival order.
  std::vector<std::string> Callers() const;

  // PullMetrics: the figures answered, failing (UNAVAILABLE) while set, and a delay.
  void SetMetrics(::scheduler::SchedulerMetrics metrics);
  void FailPulls(bool fail);
  // The next n pulls fail, the later ones answer.
  void FailNextPulls(int n);
  void SetPullDelay(std::chrono::milliseconds delay);
  int Pulls() const;
  // Addresses received through NotifyLocalScheduler, in order.
  std::vector<std::string> Notified() const;
  // Pulls that were running at the same time, at most.
  int MaxConcurrentPulls() const;

  // QuerySchedulersMetrics: the answer, a stall switch, and the queries seen.
  void SetQueryMetrics(::scheduler::QuerySchedulersMetricsResponse metrics);
  void SetMetricsStall(bool stall);
  int MetricsQueries() const;
  // Waits until at least n metrics queries arrived.
  bool WaitMetricsQueries(int n,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  struct Impl;

 private:
  explicit DomainSchedulerStandin(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Figures of a member: CPU and memory with Total = RequestAvailable, nothing used.
::scheduler::SchedulerMetrics Figures(float cpu, float memory, int nodes = 1);

}  // namespace taskweave::test::standins::scheduler
