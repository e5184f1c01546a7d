// A stand-in domain scheduler for tests: serves DomainSchedulerService.ForwardSchedule on
// 127.0.0.1, answering the configured code, message and deploy ID, and records every request.
// All calls are safe from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/common/result/result.h"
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

  struct Impl;

 private:
  explicit DomainSchedulerStandin(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace taskweave::test::standins::scheduler
