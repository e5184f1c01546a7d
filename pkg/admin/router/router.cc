/*
 * Holds the admin API's route table as constant data and turns it into live routes. Init walks the
 * table once and builds a middleware chain for each row: it looks up the row's weight in the
 * configuration, places the privilege check before or after the two limits, and wraps the handler
 * found by name. The layer factories come in as a LayerSet, so the same loop serves both the real
 * layers and recording ones. Whatever Init needs from the configuration and the handler map is
 * read or copied during registration, so both must be complete before the call.
 */
#include "pkg/admin/router/router.h"

#include <array>
#include <string>
#include <vector>

#include "pkg/admin/innererr/innererr.h"
#include "pkg/admin/router/formfile.h"
#include "pkg/common/jsoncodec/text.h"
#include "pkg/common/logger/log.h"

namespace taskweave::admin::router {
namespace {

constexpr auto N = PrivilegeAt::kNone;
// Two-column shorthand for the table below: F checks the privilege before anything is charged, L
// after the limits have charged the request.
constexpr auto F = PrivilegeAt::kFirst;
constexpr auto L = PrivilegeAt::kLast;

// The invocation, metrics and log routes check the query privilege before their limits.
constexpr std::array kRoutes{
    RouteSpec{"/service", "GET", "", L, kQuery, Weight::kQuery, false, "getService"},
    RouteSpec{"/service", "GET", "/:urn", L, kQuery, Weight::kQuery, false, "getService"},
    RouteSpec{"/trigger", "GET", "/:id", F, kQuery, Weight::kQuery, false, "getTrigger"},
    RouteSpec{"/trigger", "GET", "/list/:funcID", F, kQuery, Weight::kQuery, false,
              "getTriggerList"},
    RouteSpec{"/trigger", "POST", "", F, kCreate, Weight::kCreate, false, "createTrigger"},
    RouteSpec{"/trigger", "DELETE", "/:id", F, kDelete, Weight::kDelete, false, "deleteTrigger"},
    RouteSpec{"/trigger", "DELETE", "/list/:funcID", F, kDelete, Weight::kDelete, false,
              "deleteTriggerList"},
    RouteSpec{"/functions", "POST", "/:urn/invocations", F, kQuery, Weight::kInvoke, false,
              "invokeFunction"},
    RouteSpec{"/functions", "POST", "", F, kCreate, Weight::kCreate, true, "createFunction"},
    RouteSpec{"/functions", "POST", "/:urn/versions", F, kCreate, Weight::kCreate, false,
              "publishFunction"},
    RouteSpec{"/functions", "POST", "/:urn/aliases", F, kCreate, Weight::kCreate, false,
              "createAlias"},
    RouteSpec{"/functions", "GET", "", F, kQuery, Weight::kQuery, false, "getFunctionList"},
    RouteSpec{"/functions", "GET", "/:urn", F, kQuery, Weight::kQuery, false, "getFunction"},
    RouteSpec{"/functions", "GET", "/:urn/versions", F, kQuery, Weight::kQuery, false,
              "getFunctionVersion"},
    RouteSpec{"/functions", "GET", "/:urn/aliases", F, kQuery, Weight::kQuery, false, "getAliases"},
    RouteSpec{"/functions", "GET", "/:urn/aliases/:name", F, kQuery, Weight::kQuery, false,
              "getAlias"},
    RouteSpec{"/functions", "PUT", "/:urn", F, kUpdate, Weight::kUpdate, true, "updateFunction"},
    RouteSpec{"/functions", "PUT", "/:urn/aliases/:name", F, kUpdate, Weight::kUpdate, false,
              "updateAlias"},
    RouteSpec{"/functions", "DELETE", "/:urn", F, kDelete, Weight::kDelete, false,
              "deleteFunction"},
    RouteSpec{"/functions", "DELETE", "/:urn/aliases/:name", F, kDelete, Weight::kDelete, false,
              "deleteAlias"},
    RouteSpec{"/layers", "GET", "", F, kQuery, Weight::kQuery, false, "getLayers"},
    RouteSpec{"/layers", "GET", "/:name/versions", F, kQuery, Weight::kQuery, false,
              "getLayerVersionList"},
    RouteSpec{"/layers", "GET", "/:name/versions/:version", F, kQuery, Weight::kQuery, false,
              "getLayerVersion"},
    RouteSpec{"/layers", "DELETE", "/:name", F, kDelete, Weight::kDelete, false, "deleteLayer"},
    RouteSpec{"/layers", "DELETE", "/:name/versions/:version", F, kDelete, Weight::kDelete, false,
              "deleteLayerVersion"},
    RouteSpec{"/layers", "POST", "/:name/versions", F, kCreate, Weight::kCreate, false,
              "createLayer"},
    RouteSpec{"/layers", "POST", "/update/:name", F, kUpdate, Weight::kUpdate, false,
              "updateLayer"},
    RouteSpec{"/metrics", "POST", "/all/search", F, kQuery, Weight::kQuery, false, "metricsAll"},
    RouteSpec{"/metrics", "POST", "/invocations/search", F, kQuery, Weight::kQuery, false,
              "metricsInvocation"},
    RouteSpec{"/metrics", "POST", "/duration/search", F, kQuery, Weight::kQuery, false,
              "metricsDuration"},
    RouteSpec{"/metrics", "POST", "/success/search", F, kQuery, Weight::kQuery, false,
              "metricsSuccessRate"},
    RouteSpec{"/metrics", "POST", "/failure/search", F, kQuery, Weight::kQuery, false,
              "metricsFailure"},
    RouteSpec{"/metrics", "POST", "/instance/search", F, kQuery, Weight::kQuery, false,
              "metricsInstance"},
    RouteSpec{"/logs", "POST", "/search", F, kQuery, Weight::kLogQuery, false, "searchLog"},
    RouteSpec{"/instance/query", "GET", "/:service", F, kQuery, Weight::kQuery, false,
              "queryFunctionInstance"},
    RouteSpec{"/instance/query", "GET", "/:service/:function", F, kQuery, Weight::kQuery, false,
              "queryFunctionInstance"},
    RouteSpec{"/instance/queryinstance", "GET", "/:instanceID", F, kQuery, Weight::kQuery, false,
              "queryInstanceInfo"},
    RouteSpec{"/instance", "DELETE", "/:instanceID", F, kDelete, Weight::kDelete, false,
              "killFunctionInstance"},
    RouteSpec{"/instance/kill", "POST", "", F, kDelete, Weight::kUpdate, false,
              "killSignalFunctionInstance"},
};
static_assert(N != F && F != L);

// Stands in for a handler that the map lacks, so the route still exists and its layers still run.
// The name is captured by value because the returned handler lives in the router long after Init's
// temporary string is gone.
hs::AsyncHandler NotAvailable(std::string name) {
  return [name = std::move(name)](hs::Request&, hs::Responder responder) {
    common::logger::GetLogger().Errorf("the handler %s is not available", name);
    innererr::WriteError(responder.Reply(), innererr::kInternalError, "handler not available");
    responder.Send();
  };
}

}  // namespace

// The span points at a constant with static storage, so callers may keep it for the life of the
// program.
std::span<const RouteSpec> Routes() { return kRoutes; }

// Maps a route's class to the configured number of tokens: with InvokeWeight 15, kInvoke yields
// 15. The switch has no default, which lets a compiler warn when a new enumerator is left without
// a case.
std::uint64_t WeightOf(const config::RateLimit& limits, Weight weight) {
  switch (weight) {
    case Weight::kCreate:
      return limits.CreateWeight;
    case Weight::kDelete:
      return limits.DeleteWeight;
    case Weight::kUpdate:
      return limits.UpdateWeight;
    case Weight::kQuery:
      return limits.QueryWeight;
    case Weight::kInvoke:
      return limits.InvokeWeight;
    case Weight::kLogQuery:
      return limits.LogQueryWeight;
  }
  // Reached just for a value outside the enumerators; such a route would charge nothing.
  return 0;
}

// Each factory captures its own copy of the frame, but the copy is shallow: the objects behind the
// frame's pointers must outlive the layers made from it.
LayerSet DefaultLayers(const Frame& frame) {
  LayerSet s;
  s.identity = [frame] { return SetRequestHead(frame); };
  s.privilege = [](UserPrivilege i) { return CheckPrivilege(i); };
  s.invokeLimit = [frame] { return InvokeLimit(frame); };
  s.rateLimit = [frame](std::uint64_t w) { return RateLimit(frame, w); };
  // Without streams the formFile factory stays empty, and Init tests for that before calling it,
  // since calling an empty std::function throws.
  if (frame.streams != nullptr) {
    s.formFile = [streams = frame.streams] { return FormFile(*streams); };
  }
  return s;
}

void Init(hs::Router& engine, const Frame& frame, const Handlers& handlers) {
  Init(engine, frame, handlers, DefaultLayers(frame));
}

void Init(hs::Router& engine, const Frame& frame, const Handlers& handlers,
          const LayerSet& layers) {
  (void)innererr::InternalErrorBody();  // the fixed body, built before serving
  // Group layers wrap every table route. Offload comes first, so the identity check and the layers
  // after it run wherever Offload sends the request.
  auto api = engine.Group(kAPIPrefix, {Offload(frame.executor, frame.uploads), layers.identity()});
  for (const RouteSpec& r : kRoutes) {
    std::vector<hs::Middleware> chain;
    // The weight is read here, once, and passed to the layer as a number; changing the
    // configuration later does not alter what a registered route charges.
    const std::uint64_t weight = WeightOf(frame.config->RateLimits, r.weight);
    // The order of the pushes is the order in which layers see the request. A privilege refusal at
    // this point ends the request before either limit has counted it.
    if (r.at == PrivilegeAt::kFirst) chain.push_back(layers.privilege(r.privilege));
    chain.push_back(layers.invokeLimit());
    chain.push_back(layers.rateLimit(weight));
    // Here the limits have already run, so a refused caller still pays: a denied GET on /service
    // costs its tenant the query weight.
    if (r.at == PrivilegeAt::kLast) chain.push_back(layers.privilege(r.privilege));
    if (r.formFile && layers.formFile) chain.push_back(layers.formFile());
    // The map's comparator is transparent, so the string_view is looked up without building a
    // string.
    auto it = handlers.find(r.handler);
    // The handler is copied out of the map, so the map need not outlive Init, and handlers added
    // to it afterwards have no effect.
    hs::AsyncHandler h = it != handlers.end() ? it->second : NotAvailable(std::string(r.handler));
    // The upload routes take their body as it arrives: the package passes through.
    if (r.formFile) {
      api.Group(r.group).HandleStream(r.method, r.pattern, hs::Chain(std::move(h), chain));
    } else {
      api.Group(r.group).HandleAsync(r.method, r.pattern, hs::Chain(std::move(h), chain));
    }
  }
  // The body is built once and the lambda keeps its own copy, so requests do no formatting.
  // AppendString adds the quotes and escaping: 1.2.3 becomes {"version":"1.2.3"}.
  std::string version = "{\"version\":";
  common::jsoncodec::AppendString(version, frame.config->CLIVersion);
  version += '}';
  // Registered on the engine rather than on the group, which is why the prefix is spelled out and
  // why neither Offload nor the identity layer applies.
  engine.Handle("GET", std::string(kAPIPrefix) + "/releases/cli/latest",
                [version](hs::Request&, hs::Response& rsp) {
                  rsp.SetHeader("Content-Type", "application/json; charset=utf-8");
                  rsp.body = version;
                });
  // The handler does nothing because an untouched response is already a 200 with an empty body.
  engine.Handle("GET", "/healthz", [](hs::Request&, hs::Response&) {});
}

}  // namespace taskweave::admin::router
