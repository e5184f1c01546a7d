// Runner: the kubelet of one machine for the worker manager's pool pods. It watches the cluster
// API for pods labelled "isPoolPod" and runs each new one as real processes: a runtime manager
// and a worker (`taskweave --module runtime-manager` / `--module worker`, configuration files
// written into the pod's directory, the pod's environment with its downward-API fields
// resolved) and the pod's load front. It reports the pod through the API: node name and the
// load front's port (annotation "taskweave.io/load-port") by patch, host and pod IP 127.0.0.1
// and phase Pending by the status subresource, then Running and Ready once the worker's health
// route answers, its agent listens and it is connected to its runtime manager, or Failed when
// one of its processes ends first. A
// deleted pod's processes get SIGTERM by pid, SIGKILL after the grace period, and the runtimes
// they started are stopped after them. Pool workers register with the runner's registrar.
//
// SIGCHLD must be blocked in every thread of the process (childproc::BlockChildSignal at the
// top of main). One thread handles the pods' events and checks; stops run on their own
// threads, so a slow pod does not hold up the others. All calls are safe from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/common/k8sclient/config.h"
#include "pkg/common/result/result.h"

namespace taskweave::tools::podrunner {

inline constexpr const char* kLoadPortAnnotation = "taskweave.io/load-port";

struct RunnerOptions {
  common::k8sclient::RestConfig kube;
  std::string binary;               // the taskweave program
  std::string rootDir;              // each pod runs in <rootDir>/<pod name>
  std::string etcd;                 // host:port
  std::string nodeName = "node-1";  // also the node id of its bus
  std::string hostIP = "127.0.0.1";
  std::string busGrpcPort;  // the node's bus
  // The worker's sealed storage keys ("s3-storage-ak", "s3-storage-sk"): every file of this
  // directory is copied into each pod's worker/resource.
  std::string workerResourceDir;
  // The object store the pods' workers fetch uploaded code from ("http://HOST:PORT"); empty:
  // local code only.
  std::string objectStore;
  std::string logLevel = "INFO";
  int runtimePorts = 8;    // runtime ports per pod
  bool setCmdCred = true;  // runtimes as the runtime manager's runtime user (needs root)
  std::string nodeCPU = "8000";
  std::string nodeMemory = "8192";
  // The pods' processes start with these ("NAME=value"), then the pod's own environment.
  std::vector<std::string> env;
  std::chrono::milliseconds killGrace{40000};
  std::chrono::milliseconds runtimeGrace{5000};
  std::chrono::milliseconds readyTimeout{120000};
  std::chrono::milliseconds check{20};  // between readiness checks
  std::chrono::milliseconds loadBudget{30000};
  std::chrono::milliseconds registrarPoll{1000};
};

struct PodView {
  std::string phase;  // "Pending", "Running", "Failed", "Stopping"
  bool ready = false;
  int loadPort = 0;
  int agentPort = 0;
  int healthPort = 0;
  int runtimeManagerPort = 0;
  std::vector<int> pids;  // runtime manager, worker
  std::string dir;
};

class Runner {
 public:
  static Result<std::unique_ptr<Runner>> Start(RunnerOptions options);
  ~Runner();  // Stop
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Stops watching and stops every pod's processes (and their runtimes).
  void Stop();
  // The pods it runs or stops, by name.
  std::map<std::string, PodView> Pods() const;
  int RegistrarPort() const;
  // Agent address (ip:port) to the metrics polls it answered, per registered worker.
  std::map<std::string, int> RegisteredWorkers() const;

  struct Impl;

 private:
  explicit Runner(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The parent pid of a process, or 0 when it is gone (also when it ends while it is read).
pid_t ParentOf(pid_t pid);

// The pod's environment for one container: literals, and fieldRef values of metadata.name,
// metadata.namespace, metadata.uid, metadata.labels['k'], metadata.annotations['k'],
// spec.nodeName, spec.serviceAccountName, status.hostIP, status.podIP (the given IPs, since
// the pod is not updated yet). Other sources are left out. "$(NAME)" references to earlier
// entries are expanded.
std::vector<std::pair<std::string, std::string>> PodEnv(const std::string& podJSON,
                                                        const std::string& container,
                                                        const std::string& nodeName,
                                                        const std::string& hostIP,
                                                        const std::string& podIP);

}  // namespace taskweave::tools::podrunner
