// A stand-in domain scheduler for tests: serves DomainSchedulerService.ForwardSchedule on
// 127.0.0.1, answering the configured code, message and deploy ID, and records every request;
// QuerySchedulersMetrics answers scripted metrics, or stalls (until its caller's deadline or
// the switch is turned off) while the stall switch is on. All calls are safe from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/common/result/result.h"
#include "domainscheduler_service.pb.h"
#include "scheduler_common.pb.h"

namespace taskweave::test::standins::scheduler {

struct ForwardAnswer {
  int code = 0;
  std::string message;
  std::string deployID;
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
  // The next n calls answer UNAVAILABLE.
  void FailNext(int n);
  std::vector<::scheduler::ForwardScheduleRequest> Requests() const;
  // The "src_instance_id" metadata of each ForwardSchedule call, in arrival order.
  std::vector<std::string> Callers() const;

  void SetMetrics(::scheduler::QuerySchedulersMetricsResponse metrics);
  void SetMetricsStall(bool stall);
  int MetricsQueries() const;
  // Waits until at least n metrics queries arrived.
  bool WaitMetricsQueries(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  struct Impl;

 private:
  explicit DomainSchedulerStandin(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace taskweave::test::standins::scheduler
