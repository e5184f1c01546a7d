// The faas scheduler stand-in's creator on a cluster: each new instance is asked of the worker
// manager's create route ("/worker-manager/v1/functions/worker/create", "X-Force-Deploy: false",
// "X-Call-Type: active"; plain HTTP on 127.0.0.1, a connection per creation), which places it on
// a pool pod; the instance leased is the last "-#-" part of the reply's "instanceID" (the id
// under which the bus routes it). A refusal gives an error with the route's code and message
// (and, when no pool has the function's size, the sizes there are). Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/result/result.h"

namespace taskweave::test::standins::faasscheduler {

// A function's sizes, as its record's "resourceMetaData" gives them: the worker manager takes
// the pool pod of that standard.
struct Resources {
  int64_t cpu = 0;     // thousandths of a core
  int64_t memory = 0;  // MiB
};

struct WorkerManagerCreatorOptions {
  std::string address;  // 127.0.0.1:port of the worker manager's REST API (plain HTTP)
  // The sizes of a function key, sent as the request's "cpu" and "memory"; unset: zeros.
  std::function<Resources(std::string_view funcKey)> resources;
  std::string business = "vqk";
  std::string ownerIP = "127.0.0.1";
  std::chrono::milliseconds timeout{30000};
  // The sizes of the worker manager's pools: a refusal for want of a pool of the function's
  // size ("ErrNoSuchStandard") names them.
  std::vector<Resources> poolSizes;
};

// A creator for "tenant/name/version" function keys.
std::function<Result<std::string>(std::string_view funcKey)> WorkerManagerCreator(
    WorkerManagerCreatorOptions options);

}  // namespace taskweave::test::standins::faasscheduler
