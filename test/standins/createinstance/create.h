// Creates one function instance through a bus, as the platform's own tooling does before the
// first invocation (for the faas scheduler, say): CoreService.Create on the bus's gRPC address
// under a caller identity the bus accepts from this host, then a watch of the instance routes
// in etcd, from a revision read before the creation, until the new instance's route is Running.
// Blocking; one call at a time per thread.
#pragma once

#include <chrono>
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

}  // namespace taskweave::test::standins::createinstance
