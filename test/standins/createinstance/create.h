// Creates one function instance through a bus, as the platform's own tooling does before the
// first invocation (for the faas scheduler, say): CoreService.Create on the bus's gRPC address
// under a caller identity the bus accepts from this host, then a watch of the instance routes
// in etcd, from a revision read before the creation, until the new instance's route is Running;
// or keeps such an instance running, replacing it whenever it is gone.
// Blocking; one call at a time per thread.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "pkg/common/result/result.h"

namespace taskweave::test::standins::createinstance {

struct CreateOptions {
  std::string busAddress;    // host:port of the bus's gRPC server
  std::string etcdEndpoint;  // host:port of etcd; an "http://" prefix is dropped
  std::string functionKey = "0/0-system-faasscheduler/$latest";
  // The caller the bus is told about ("src_instance_id"); the bus checks it against the
  // connection's address, so it names this host.
  std::string identity = "frontend-127.0.0.1";
  // Bounds the whole run: the create call and the wait for the route.
  std::chrono::milliseconds timeout{60000};
};

// The new instance's id once its route under "/zd/instance" is Running.
Result<std::string> CreateAndWaitRunning(const CreateOptions& options);

// What KeepRunning reports, on its own thread.
struct KeepOptions {
  // Before each creation (a caller that must make itself known to the bus again, say); an error
  // counts as a failed creation.
  std::function<Status()> beforeCreate;
  std::function<void(const std::string& id)> onRunning;  // an instance runs
  std::function<void(const std::string& id)> onGone;     // its route went or left Running
  std::function<void(const Error&)> onError;             // a step failed; it is tried again
  std::chrono::milliseconds retryPause{200};
};

// Keeps one instance of the function running until stop is requested: creates one as
// CreateAndWaitRunning does, watches its route, and creates the next one as soon as that route
// is deleted or leaves Running (the instance died, was killed or lost its node). Blocks; ends
// within a moment of the stop.
void KeepRunning(const CreateOptions& options, const KeepOptions& keep, std::stop_token stop);

}  // namespace taskweave::test::standins::createinstance
