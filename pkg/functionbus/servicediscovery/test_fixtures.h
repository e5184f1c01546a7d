// Test helpers of the discovery tests: a registry over its own peer view, alias table, metric
// hooks, route table recorder and event recorder, and function metadata records as JSON.
#pragma once

#include <any>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/common/aliasroute/aliasroute.h"
#include "pkg/common/gofmt/gofmt.h"
#include "pkg/functionbus/proxy/instancemanager/routemanager/routemanager.h"
#include "pkg/functionbus/proxy/proxyview/proxyview.h"
#include "pkg/functionbus/servicediscovery/registry.h"

namespace taskweave::functionbus::servicediscovery::testing {

// Records what the route watch applies.
class RouteRecorder final : public proxy::instancemanager::routemanager::InMemoryRouteManager {
 public:
  // Turns the call into one line of text, such as "delete a" for id "a", so that a test can
  // compare calls and their order as plain strings.
  void DeleteRouteInMemory(std::string_view id) override { Add("delete " + std::string(id)); }
  // Writes the status as its number and the origin as the last word: id "a" with status 3 from the
  // watch gives "update a 3 watch".
  void UpdateRouteInMemory(std::string_view id, const RouteInfo& r, bool fromWatch) override {
    Add("update " + std::string(id) + " " + std::to_string(r.Status) +
        (fromWatch ? " watch" : " local"));
  }
  // Leaves no line in the log, so a test that compares Log() does not see status-only updates.
  void UpdateRouteInMemoryByStatus(std::string_view, const RouteInfo&) override {}
  std::vector<std::string> Log() const {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  void Add(std::string s) {
    std::lock_guard lock(mu_);
    log_.push_back(std::move(s));
  }
  mutable std::mutex mu_;
  std::vector<std::string> log_;
};

inline common::BusContextOptions PlainOptions() {
  common::BusContextOptions o;
  o.env = common::Environment{};
  return o;
}

struct World {
  // Uses the given context, or makes and owns one when it is null. A given context must outlive
  // the World, which keeps just a reference to it.
  explicit World(bool withRoute = true, common::BusContext* context = nullptr)
      : ownCtx(context ? nullptr : new common::BusContext(PlainOptions())),
        ctx(context ? *context : *ownCtx),
        registry(ctx, peers, aliases,
                 MetricsHooks{[this](std::string_view, std::string_view) {
                                std::lock_guard lock(mu);
                                ++metricsCreated;
                                return taskweave::Status();
                              },
                              [this](std::string_view key) {
                                std::lock_guard lock(mu);
                                metricsRemoved.emplace_back(key);
                              }}) {
    if (withRoute) registry.RegisterInstanceRoute(&routes);
    // Flattens a notification to one line: its name, then the fields of the payload type that
    // matches. std::any_cast on a pointer gives null for a wrong type, so an unlisted payload
    // leaves the name alone.
    registry.RegisterInstanceManagerCallBack([this](std::string_view name, const std::any& p) {
      std::string line(name);
      if (const auto* r = std::any_cast<InstanceRoute>(&p)) {
        line += " " + r->InstanceID + " " + r->RouteInfo.RuntimeID + " " +
                std::to_string(r->RouteInfo.Status);
      } else if (const auto* f = std::any_cast<FunctionInstance>(&p)) {
        line += " " + f->FunctionKey + " " + f->InstanceID;
      } else if (const auto* s = std::any_cast<std::string>(&p)) {
        line += " " + *s;
      } else if (const auto* m = std::any_cast<std::map<std::string, std::string>>(&p)) {
        // std::map iterates in key order, so a map of b=2 and a=1 adds " a=1 b=2" however it was
        // filled.
        for (const auto& [k, v] : *m) line += " " + k + "=" + v;
      }
      std::lock_guard lock(mu);
      events.push_back(std::move(line));
    });
  }
  std::vector<std::string> Events() const {
    std::lock_guard lock(mu);
    return events;
  }

  // Must stay declared before ctx: members are initialised in declaration order, and ctx binds to
  // *ownCtx when no context was passed.
  std::unique_ptr<common::BusContext> ownCtx;
  common::BusContext& ctx;
  proxy::proxyview::ProxyView peers;
  taskweave::common::aliasroute::Aliases aliases;
  RouteRecorder routes;
  mutable std::mutex mu;
  int metricsCreated = 0;
  std::vector<std::string> metricsRemoved;
  std::vector<std::string> events;
  // Must stay last: it is built after the members its hooks and callback write to, and destroyed
  // before them.
  Registry registry;
};

// A function metadata record.
inline std::string FunctionJSON(const std::string& tenant, const std::string& name,
                                const std::string& version, int concurrentNum, int cpu, int memory,
                                const std::string& objectID = "obj",
                                const std::string& handler = "main.handler") {
  // The arguments follow the placeholders, not the parameter order, so concurrentNum comes last.
  // The texts go in unescaped and must therefore need no JSON escaping.
  return taskweave::common::gofmt::Sprintf(
      R"({"funcMetaData":{"functionVersionUrn":"zd:cn:vqk:%s:function:%s:%s","handler":"%s"},)"
      R"("codeMetaData":{"storage_type":"s3","objectId":"%s"},)"
      R"("resourceMetaData":{"cpu":%d,"memory":%d},)"
      R"("extendedMetaData":{"instance_meta_data":{"concurrentNum":%d}}})",
      tenant, name, version, handler, objectID, cpu, memory, concurrentNum);
}

}  // namespace taskweave::functionbus::servicediscovery::testing
