// The function routes of the worker manager's REST API version 1 under one base path: the
// instance routes (worker/) and the resource-group routes, registered in a fixed order.
#pragma once

#include <memory>
#include <string>

#include "pkg/common/concurrency/elastic_executor.h"
#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/httpserver/http.h"
#include "pkg/common/httpserver/router.h"
#include "pkg/common/result/result.h"
#include "pkg/worker-manager/api/v1/router/worker/worker.h"

namespace taskweave::worker_manager::api::v1::router {

// What the routes read of the start options.
struct APIOptions {
  bool EnableTenant = false;
};

class FunctionAPI {
 public:
  APIOptions Options;
  std::string Name = "faas-function";
  std::string Path;  // the base path of the routes

  // POST "/worker/create" and DELETE "/worker/delete" behind the interface log, the three
  // methods of "/resourcegroup/{groupID}", GET "/instance/query".
  void RegisterAPI(common::httpserver::Router& router);
  void RegCreateHandler(common::httpserver::Router& router);
  void RegDeleteHandler(common::httpserver::Router& router);

  // The handlers run here, off the server's I/O threads.
  std::shared_ptr<common::concurrency::ElasticExecutor> executor;
  std::shared_ptr<worker::Deps> deps;
};

// The hooks NewFaaSFunctionAPI takes from its caller.
struct FunctionAPIHooks {
  worker::FunctionServiceLookup functionService;
  // Starts the agency credential watcher; empty: the process's (its result is ignored).
  std::function<void(common::concurrency::StopSignal)> agencyWatcher;
  // Instead of the process-wide instance manager (tests).
  instancemanager::InstanceManager* instanceManager = nullptr;
};

// Needs the process-wide instance manager ("failed to get instance manager").
Result<std::shared_ptr<FunctionAPI>> NewFaaSFunctionAPI(const std::string& prefix,
                                                        const APIOptions& options,
                                                        common::concurrency::StopSignal stop,
                                                        FunctionAPIHooks hooks);

}  // namespace taskweave::worker_manager::api::v1::router
