// A stand-in worker agent for tests: serves WorkerAgentService on 127.0.0.1. A deploy starts an
// in-process stand-in runtime (the runtime stream service) on a free port and answers its
// runtime ID and port; a kill stops it; metrics and exception bodies are what the test sets.
// Knobs: fail the next N calls, answer kills with Success false, refuse metrics, delay every
// answer. Every request is recorded. All calls are safe from any thread.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/common/result/result.h"
#include "scheduler_common.pb.h"
#include "worker_agent_service.pb.h"

namespace grpc {
class ServerCredentials;
}  // namespace grpc

namespace taskweave::test::standins::workeragent {

struct Knobs {
  int failNext = 0;                    // the next N calls (any method) answer UNAVAILABLE
  bool killSuccess = true;             // the Success of every kill answer
  bool refuseMetrics = false;          // GetMetrics answers UNAVAILABLE
  std::chrono::milliseconds delay{0};  // before every answer
  std::string exceptionBody;           // QueryRuntimeException's body
  bool noException = false;            // QueryRuntimeException answers UNKNOWN (no record)
};

class WorkerAgentStandin {
 public:
  // Listens on 127.0.0.1:port (0: a free port); with `creds` (TLS) it and the runtimes it
  // starts serve through them.
  static Result<std::unique_ptr<WorkerAgentStandin>> Start(
      int port = 0, std::shared_ptr<grpc::ServerCredentials> creds = nullptr);
  ~WorkerAgentStandin();
  WorkerAgentStandin(const WorkerAgentStandin&) = delete;
  WorkerAgentStandin& operator=(const WorkerAgentStandin&) = delete;

  int Port() const;
  void Stop();

  void SetKnobs(const Knobs& knobs);
  void FailNext(int n);
  // System usage: name -> {Total, Inuse}.
  void SetSystemMetrics(std::map<std::string, std::pair<float, float>> metrics);
  // Per-instance usage: function -> instance -> name -> {Total, Inuse}.
  void SetInstanceMetrics(
      std::map<std::string, std::map<std::string, std::map<std::string, std::pair<float, float>>>>
          metrics);

  std::vector<schedule::DeployInstanceRequest> Deploys() const;
  std::vector<schedule::KillInstanceRequest> Kills() const;
  int MetricsCalls() const;
  int QueryCalls() const;
  // Runtime ID -> port of the runtimes now running.
  std::map<std::string, int> Runtimes() const;

  // Registers this agent with a local scheduler (LocalSchedulerService.RegisterWorker).
  static Result<::scheduler::RegisterWorkerResponse> RegisterWorker(
      const std::string& schedulerAddress, const ::scheduler::RegisterWorkerRequest& request,
      std::chrono::milliseconds timeout = std::chrono::seconds(5));

  struct Impl;

 private:
  explicit WorkerAgentStandin(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace taskweave::test::standins::workeragent
