// LoadFront: the HTTP front of one pool pod, where the worker manager loads a function into the
// pod and deletes it again (the pool pod's worker program on a cluster).
//
//   POST "/load"   body: the load message; its "urn" names the function version. The front
//                  reads the function's record from etcd, builds the deploy request, deploys
//                  through the pod's worker agent, writes the instance's route (status
//                  Running, this node) under a new instance id, and answers 200 with
//                  "X-Runtime-ID" (that id) and "X-Runtime-Port" (the runtime's port) once the
//                  node's bus holds a stream to the runtime. Failures answer 500 with a coded
//                  error body; a half-made instance is killed and its route deleted.
//   DELETE "/del"  body: the terminate request; "runtime_id" is the id "/load" answered. Kills
//                  the runtime through the agent and deletes the route.
//
// Listens on 127.0.0.1 only. Loads run on the front's own threads, never on the HTTP server's.
// All calls are safe from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pkg/common/result/result.h"

namespace taskweave::tools::podrunner {

struct LoadFrontOptions {
  int port = 0;              // 0: a free port
  std::string agentAddress;  // 127.0.0.1:port of the pod's worker agent
  std::string etcdEndpoint;  // host:port
  std::string nodeID = "node-1";
  std::string hostIP = "127.0.0.1";
  std::string busGrpcPort;  // the node's bus (the deploy request names it)
  // Where the pod's worker puts fetched code (the deploy request's directory, + "/dcache").
  std::string deployDir;
  // A load's whole budget: deploy, route and the bus's stream.
  std::chrono::milliseconds loadBudget{30000};
  std::chrono::milliseconds etcdTimeout{5000};
};

class LoadFront {
 public:
  static Result<std::unique_ptr<LoadFront>> Start(LoadFrontOptions options);
  ~LoadFront();  // Stop
  LoadFront(const LoadFront&) = delete;
  LoadFront& operator=(const LoadFront&) = delete;

  int Port() const;
  // Stops serving and waits for the loads in progress.
  void Stop();
  // The instance ids loaded and not deleted.
  std::vector<std::string> Instances() const;

  struct Impl;

 private:
  explicit LoadFront(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// ESTABLISHED TCP connections on this machine whose remote end is 127.0.0.1:port (from the
// kernel's socket diagnostics, else /proc/net/tcp and tcp6): their number, and the local ports
// of their connecting ends, sorted.
int ConnectionsTo(int port);
std::vector<int> ConnectionSourcesTo(int port);

}  // namespace taskweave::tools::podrunner
