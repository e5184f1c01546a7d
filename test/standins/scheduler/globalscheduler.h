// A stand-in global scheduler for tests: serves GlobalSchedulerService on 127.0.0.1.
// RegisterLocalScheduler answers the set leader address (possibly empty), RegisterDomainScheduler
// the set leader address and members; either answers UNAVAILABLE for the next N calls. Every
// request is recorded. All calls are safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "globalscheduler_service.pb.h"
#include "pkg/common/result/result.h"

namespace taskweave::test::standins::scheduler {

class GlobalSchedulerStandin {
 public:
  static Result<std::unique_ptr<GlobalSchedulerStandin>> Start(int port = 0);
  ~GlobalSchedulerStandin();
  GlobalSchedulerStandin(const GlobalSchedulerStandin&) = delete;
  GlobalSchedulerStandin& operator=(const GlobalSchedulerStandin&) = delete;

  int Port() const;
  std::string Address() const { return "127.0.0.1:" + std::to_string(Port()); }
  void Stop();

  void SetLeaderAddress(std::string address);
  // The next n calls answer UNAVAILABLE.
  void FailNext(int n);
  std::vector<::scheduler::RegisterLocalSchedulerRequest> Requests() const;

  // The answer of RegisterDomainScheduler.
  void SetDomainAnswer(::scheduler::RegisterDomainSchedulerResponse answer);
  std::vector<::scheduler::RegisterDomainSchedulerRequest> DomainRequests() const;

  struct Impl;

 private:
  explicit GlobalSchedulerStandin(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace taskweave::test::standins::scheduler
