// The admin REST API: the route table under "/serverless/v1" (and "/healthz"), and Init, which
// registers every route with its layers in order: identity; then, by route, the privilege and
// the two limits (the service group checks its privilege last); the upload layer where the
// table names it; the handler. The handlers of each group come from their own packages through
// a Handlers map; a route whose handler is not given answers 130500 and logs so.
//
// Routes are registered before serving starts; the router is then read-only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "pkg/admin/router/layers.h"
#include "pkg/common/httpserver/router.h"

namespace taskweave::admin::router {

inline constexpr std::string_view kAPIPrefix = "/serverless/v1";

// Which "rate_limit" weight a route charges.
enum class Weight { kCreate, kDelete, kUpdate, kQuery, kInvoke, kLogQuery };

// Where a route's privilege check stands.
enum class PrivilegeAt { kNone, kFirst, kLast };

struct RouteSpec {
  std::string_view group;  // under kAPIPrefix
  std::string_view method;
  std::string_view pattern;
  PrivilegeAt at;
  UserPrivilege privilege;
  Weight weight;
  bool formFile;
  std::string_view handler;
};

// The limited routes in the order of registration (groups: service, trigger, functions,
// layers, metrics, logs, instance).
std::span<const RouteSpec> Routes();

using Handlers = std::map<std::string, hs::AsyncHandler, std::less<>>;

// How the layers are made; the real ones by default (tests record them instead).
struct LayerSet {
  std::function<hs::Middleware()> identity;
  std::function<hs::Middleware(UserPrivilege)> privilege;
  std::function<hs::Middleware()> invokeLimit;
  std::function<hs::Middleware(std::uint64_t weight)> rateLimit;
  // The upload layer of the create- and update-function routes; none: nothing.
  std::function<hs::Middleware()> formFile;
};
LayerSet DefaultLayers(const Frame& frame);

// The weight of a class from the configuration.
std::uint64_t WeightOf(const config::RateLimit& limits, Weight weight);

// Registers every route. The limited routes run on frame.executor (code uploads on
// frame.uploads, see Offload); "/releases/cli/latest" ({"version": cli_version}) and "/healthz"
// (200, empty) answer on the I/O thread with no layer.
void Init(hs::Router& engine, const Frame& frame, const Handlers& handlers);
void Init(hs::Router& engine, const Frame& frame, const Handlers& handlers, const LayerSet& layers);

}  // namespace taskweave::admin::router
