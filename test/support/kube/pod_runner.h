// PodRunner: runs the domain-scheduler pods of a FakeApiServer as real processes. For every
// Deployment labelled app=domain-scheduler whose Service has a cluster IP (127.0.0.N), it starts
// `taskweave --module domain-scheduler` with the pod's arguments, POD_IP set to that cluster IP
// and the test's global scheduler; once the pod's port accepts it sets the Deployment's
// readyReplicas to 1. A pod whose Deployment is deleted is stopped; a killed pod stays down
// (readyReplicas 0), so that its heartbeat gives it up. The Deployments must not be simulated
// by the fake server itself (FakeOptions::simulateDeployments false). Safe from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test/support/kube/fake_apiserver.h"

namespace taskweave::test::support::kube {

struct PodRunnerOptions {
  std::string binary;                  // the taskweave program
  std::string globalSchedulerAddress;  // host:port
  std::string logConfigPath;
  std::string logDir;  // each pod's output goes to <logDir>/<name>.out
  std::vector<std::pair<std::string, std::string>> env;  // beside POD_IP
  std::chrono::milliseconds poll{20};
};

class PodRunner {
 public:
  PodRunner(FakeApiServer& fake, PodRunnerOptions options);
  ~PodRunner();  // stops every pod
  PodRunner(const PodRunner&) = delete;
  PodRunner& operator=(const PodRunner&) = delete;

  // SIGKILL of the pod's process; its Deployment stays.
  void Kill(const std::string& name);
  // Names of the pods whose process runs.
  std::vector<std::string> Running() const;

 private:
  struct Pod {
    pid_t pid = -1;
    std::string ip;
    int port = 0;
    bool ready = false;
    bool dead = false;
  };
  void Loop(std::stop_token stop);
  void Step();

  FakeApiServer& fake_;
  const PodRunnerOptions options_;
  mutable std::mutex mu_;
  std::map<std::string, Pod> pods_;
  std::jthread loop_;
};

}  // namespace taskweave::test::support::kube
