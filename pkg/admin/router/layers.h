// The layers of the admin's request chain: recovery from a failure escaping a handler, the
// hand-off of each chain to the request executor (no handler runs on an I/O thread), the
// identity layer that authenticates every request by its signature, the privilege layer, and
// the two limit layers. Every layer that refuses a request answers it and stops the chain.
//
// A Frame holds what the layers read; it is built before serving and must outlive the router.
// Layers may run on any number of threads at once.
#pragma once

#include <cstdint>
#include <functional>

#include "pkg/admin/config/config.h"
#include "pkg/admin/fileutil/fileutil.h"
#include "pkg/admin/ratelimit/ratelimit.h"
#include "pkg/common/concurrency/elastic_executor.h"
#include "pkg/common/httpserver/http.h"
#include "pkg/common/ratelimit/ratelimit.h"

namespace taskweave::admin::router {

namespace hs = common::httpserver;

// The privilege index: the position in the privilege mask.
using UserPrivilege = unsigned;
inline constexpr UserPrivilege kCreate = 0;
inline constexpr UserPrivilege kDelete = 1;
inline constexpr UserPrivilege kUpdate = 2;
inline constexpr UserPrivilege kQuery = 3;

struct Frame {
  const config::Config* config = nullptr;
  ratelimit::Limiter* limiter = nullptr;
  common::ratelimit::InvokeManager* invokeLimiter = nullptr;
  // Where each chain runs; null: on the calling thread (tests).
  common::concurrency::ElasticExecutor* executor = nullptr;
  // Where the chains of code uploads run (they wait on their repository call while the
  // package passes through), so that uploads never hold the threads of the other requests;
  // null: on executor.
  common::concurrency::ElasticExecutor* uploads = nullptr;
  // The wall clock in Unix milliseconds (signature time window).
  std::function<std::int64_t()> nowMillis;
  // Where the upload layer registers the code package streams; null: the default layers have no
  // upload layer (tests of other routes).
  fileutil::StreamRegistry* streams = nullptr;
};

// Catches a failure escaping the rest of the chain: the request is answered with an empty 500
// (the dropped Responder does that) and the failure written to standard error.
hs::Middleware Recovery();
// Runs the rest of the chain on the executor, on a copy of the request, recovered as above.
// A streamed body (a route registered with HandleStream) stays streamed when it is a
// multipart form carrying a code package (not "x-storage-type" "local"), taken with
// TakeRequestBody, and its chain runs on `uploads` when given; any other streamed body is read
// whole on the executor first (its failure: 400 with no body), so that the identity layer
// checks its signature.
hs::Middleware Offload(common::concurrency::ElasticExecutor* executor,
                       common::concurrency::ElasticExecutor* uploads = nullptr);
// The body of a request the Offload layer kept streamed, else the request's own (taken once).
hs::BodyReader TakeRequestBody(hs::Request& req);
// Lets a layer of an offloaded chain go on after it has returned, from any thread: the step
// given to the function runs on the chain's executor (a stopped one: at once, on the calling
// thread), recovered as the chain is, with the request kept alive until the step returns.
// Null when the chain was not offloaded (the request then ends with its handler).
using Resume = std::function<void(std::function<void()> step)>;
Resume Later(hs::Request& req);

// The identity layer: the "authorization" header's signature is checked with the app's secret;
// the request then acts as the app ("X-Tenant-ID", "X-Business-ID", "X-Product-Id",
// "X-Privilege" and the value "appID" from the app), whatever the caller sent in those headers.
// A request that no app vouches for acts with no identity and the privilege "0000".
hs::Middleware SetRequestHead(const Frame& frame);
hs::Middleware CheckPrivilege(UserPrivilege index);
hs::Middleware RateLimit(const Frame& frame, std::uint64_t weight);
hs::Middleware InvokeLimit(const Frame& frame);

// The request values the identity layer sets.
inline constexpr std::string_view kAppIDKey = "appID";

}  // namespace taskweave::admin::router
