// The instance routes of the worker manager's REST API: create an instance of a function
// (parser, then handler), delete one, and list a function's instances. The handlers run on the
// API's executor, off the server's I/O threads; the parsers hand their requests on directly.
//
// Tenant fields of the bodies are trusted because the server admits only authenticated or
// local callers; the delete route still requires the body's tenant and business to match the
// instance record and never deletes instances of the system functions.
#pragma once

#include <functional>
#include <memory>

#include "pkg/common/concurrency/elastic_executor.h"
#include "pkg/common/httpserver/http.h"
#include "pkg/common/metrics/function_info.h"
#include "pkg/common/result/result.h"
#include "pkg/worker-manager/cache/records.h"
#include "pkg/worker-manager/instancemanager/instancemanager.h"

namespace taskweave::worker_manager::api::v1::router::worker {

inline constexpr int kCodeSuccess = 150200;
inline constexpr int kCodeBadRequest = 150400;
inline constexpr int kCodeGroupNotFound = 150404;
inline constexpr int kCodeMaxInstance = 150429;
inline constexpr int kCodeFailed = 150500;

// The function service of a function key (from the cache, else from its metadata in etcd);
// code 4024 "function metadata not found" for a function without metadata.
using FunctionServiceLookup =
    std::function<Result<cache::FunctionServiceObjectPtr>(const cache::FunctionKey& key)>;

struct Deps {
  instancemanager::InstanceManager* instanceManager = nullptr;
  FunctionServiceLookup functionService;
  common::concurrency::ElasticExecutor* executor = nullptr;
  // Raises the two cold-start metrics of a function; empty: the process's metrics.
  std::function<void(const common::metrics::FunctionInfo& info)> coldStart;
};
using DepsPtr = std::shared_ptr<const Deps>;

// POST ".../worker/create": checks the request and its headers, looks the function service up,
// then admits and places one instance.
common::httpserver::AsyncHandler ParseWorkerCreate(DepsPtr deps);
// DELETE ".../worker/delete".
common::httpserver::AsyncHandler ParseWorkerDelete(DepsPtr deps);
// GET ".../instance/query".
common::httpserver::AsyncHandler QueryFunctionInstance(DepsPtr deps);

// Answers with the status and the body as it is, without "X-Inner-Code".
void SendBody(common::httpserver::Responder& responder, int status, std::string body);
// Answers with the status and the body {"code","message"}, without "X-Inner-Code"; logs
// "failed to marshal error response %s" when it cannot be encoded.
void SendCodedBody(common::httpserver::Responder& responder, int status, int code,
                   const std::string& message);

// Runs fn on the executor; answers 503 when the executor refuses it.
void RunOffLoop(const Deps& deps, common::httpserver::Responder responder,
                std::function<void(common::httpserver::Responder)> fn);

}  // namespace taskweave::worker_manager::api::v1::router::worker
