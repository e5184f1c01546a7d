/*
 * Implements the metrics layer on prometheus counters and the shared function label registry.
 * Registering a family records its pointer and label names in families_; the later calls look the
 * family up by name and pair their values with those names by position. Callers can add by label
 * values each time, or get a series handle once and add through it without a lookup. mu_ guards
 * the family map and the server list, not the counters, which prometheus updates atomically.
 */
#include "pkg/functionbus/metrics/metrics_layer.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/registry.h>

#include <map>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/metrics/function_info.h"
#include "pkg/common/metrics/server.h"

namespace taskweave::functionbus::metrics {

namespace gofmt = taskweave::common::gofmt;
namespace shared = taskweave::common::metrics;

namespace {

// A series of a layer that has no handles of its own: each addition goes through AddToCounter.
class LayerSeries final : public CounterSeries {
 public:
  // Name and values are owned copies, but the layer is held by reference, so the series must not
  // outlive it.
  LayerSeries(MetricsLayer& layer, std::string family, std::vector<std::string> values)
      : layer_(layer), family_(std::move(family)), values_(std::move(values)) {}
  void Add(double value) override { layer_.AddToCounter(family_, values_, value); }

 private:
  MetricsLayer& layer_;
  const std::string family_;
  const std::vector<std::string> values_;
};

// Adds straight to the counter, with no map lookup or lock of the layer. The family owns the
// counter and removal destroys it, so a handle must be dropped before DeleteSeries is called for
// its labels.
class PrometheusSeries final : public CounterSeries {
 public:
  explicit PrometheusSeries(prometheus::Counter& counter) : counter_(counter) {}
  void Add(double value) override { counter_.Increment(value); }

 private:
  prometheus::Counter& counter_;
};

// The process's shared metrics layer: counter families in the default registry, the process-wide
// function label registry and metrics listeners of its own.
class SharedLayer final : public MetricsLayer {
 public:
  Status RegisterCounter(std::string_view name, std::string_view help,
                         const std::vector<std::string>& labelNames) override {
    // Held from the duplicate check to the insertion, so two callers with the same name cannot
    // both pass the check.
    std::lock_guard lock(mu_);
    // Covers names registered through this layer; a family that other code put in the registry is
    // not known here.
    if (families_.contains(name)) {
      return Fail(gofmt::Sprintf("duplicate metrics collector registration attempted: %s", name));
    }
    // Prometheus throws on input such as an invalid metric name; the exception becomes a failed
    // Status, and nothing is stored in families_.
    try {
      auto& family = prometheus::BuildCounter()
                         .Name(std::string(name))
                         .Help(std::string(help))
                         .Register(*shared::DefaultRegistry());
      // The registry owns the family, so the map keeps a plain pointer. The label names are kept
      // beside it because prometheus takes names with each series, not with the family.
      families_.emplace(std::string(name), Family{&family, labelNames});
    } catch (const std::exception& e) {
      return Fail(gofmt::Sprintf("failed to register metrics collector %s: %s", name, e.what()));
    }
    return Ok();
  }

  void DeleteSeries(std::string_view name, const std::vector<std::string>& labelValues) override {
    std::lock_guard lock(mu_);
    auto it = families_.find(name);
    // The sizes must match before the loop indexes both lists together. A mismatch is ignored,
    // just like an unknown family.
    if (it == families_.end() || it->second.labelNames.size() != labelValues.size()) return;
    prometheus::Labels labels;
    // With names {"functionName", "flag"} and values {"f", "1"}, this builds functionName="f",
    // flag="1".
    for (std::size_t i = 0; i < labelValues.size(); ++i) {
      labels.emplace(it->second.labelNames[i], labelValues[i]);
    }
    auto* family = it->second.family;
    // Remove needs the counter's address, and Add returns the existing counter for known labels.
    // Without the Has check, Add would create a missing series just to remove it.
    if (family->Has(labels)) family->Remove(&family->Add(labels));
  }

  Result<FetchedFunctionInfo> FetchFunctionInfo(std::string_view functionKey) override {
    auto fetched = shared::FetchFunctionInfo(functionKey);
    if (!fetched.status) return Fail(fetched.status.error());
    // A successful status can still come without an entry, which is turned into an error so that
    // callers have one failure to test.
    if (!fetched.info) {
      return Fail(gofmt::Sprintf("cannot find the stored info of function %s", functionKey));
    }
    const auto& f = *fetched.info;
    // Filled by position, and all fields are strings: a changed field order in FunctionInfo would
    // still compile but swap values. The order also differs from the label order of the bus
    // metrics.
    return FetchedFunctionInfo{FunctionInfo{f.FunctionName, f.TenantID, f.BusinessID, f.Version,
                                            f.ServiceID, f.CreateTime, f.RevisionID},
                               std::move(fetched.registryKey)};
  }

  void RemoveFunctionInfo(std::string_view registryKey) override {
    shared::DefaultFunctionRegistry().Delete(registryKey);
  }

  FunctionInfo FunctionLabels(std::string_view functionName, std::string_view tenantID,
                              std::string_view version) override {
    shared::FunctionInfo asked;
    asked.FunctionName = functionName;
    asked.TenantID = tenantID;
    asked.Version = version;
    const shared::FunctionInfo f = shared::FunctionInfoProcess(asked);
    return FunctionInfo{f.FunctionName, f.TenantID,   f.BusinessID, f.Version,
                        f.ServiceID,    f.CreateTime, f.RevisionID};
  }

  void AddToCounter(std::string_view name, const std::vector<std::string>& labelValues,
                    double value) override {
    prometheus::Family<prometheus::Counter>* family = nullptr;
    prometheus::Labels labels;
    {
      // Shared, so concurrent counts do not block each other. It covers the lookup and the reading
      // of labelNames; the family pointer is used after release, which works because entries are
      // never erased from families_ and prometheus locks inside the family.
      std::shared_lock lock(mu_);
      auto it = families_.find(name);
      if (it == families_.end() || it->second.labelNames.size() != labelValues.size()) return;
      family = it->second.family;
      for (std::size_t i = 0; i < labelValues.size(); ++i) {
        labels.emplace(it->second.labelNames[i], labelValues[i]);
      }
    }
    family->Add(labels).Increment(value);
  }

  std::shared_ptr<CounterSeries> FindCounter(std::string_view name,
                                             std::vector<std::string> labelValues) override {
    prometheus::Family<prometheus::Counter>* family = nullptr;
    prometheus::Labels labels;
    {
      std::shared_lock lock(mu_);
      auto it = families_.find(name);
      if (it == families_.end() || it->second.labelNames.size() != labelValues.size()) {
        return nullptr;
      }
      family = it->second.family;
      for (std::size_t i = 0; i < labelValues.size(); ++i) {
        labels.emplace(it->second.labelNames[i], std::move(labelValues[i]));
      }
    }
    // Add returns the same counter for the same labels, so handles found separately, and
    // AddToCounter, all feed one total.
    return std::make_shared<PrometheusSeries>(family->Add(labels));
  }

  KeptLabels FunctionLabelsToKeep(std::string_view functionName, std::string_view tenantID,
                                  std::string_view version) override {
    // A registered function's labels may be kept. Otherwise the fallback below answers with Keep
    // false, so a function registered later gets its real labels at its next count.
    if (auto f = shared::LoadFuncInfo(shared::RegistryKey(functionName, tenantID, version))) {
      return {FunctionInfo{f->FunctionName, f->TenantID, f->BusinessID, f->Version, f->ServiceID,
                           f->CreateTime, f->RevisionID},
              true};
    }
    return {FunctionLabels(functionName, tenantID, version), false};
  }

  // CountRequest replaces a kept entry when its number is lower than this one, so it relies on the
  // number growing with each change.
  std::uint64_t LabelsGeneration() override {
    return shared::DefaultFunctionRegistry().Generation();
  }

  void ServeMetrics(const std::string& host, const std::string& port,
                    const std::string& path) override {
    // Started before mu_ is taken, so counting does not wait for it. A null server means the start
    // failed, and there is nothing to keep.
    auto server = shared::StartOrReport(host, port, path);
    if (!server) return;
    std::lock_guard lock(mu_);
    servers_.push_back(std::move(server));
  }

 private:
  struct Family {
    prometheus::Family<prometheus::Counter>* family;
    std::vector<std::string> labelNames;
  };
  std::shared_mutex mu_;  // families_ and servers_
  // std::less<> lets find take a string_view without building a string for each lookup.
  std::map<std::string, Family, std::less<>> families_;
  std::vector<std::unique_ptr<shared::MetricsServer>> servers_;
};

}  // namespace

// Unlike the override in SharedLayer, this never returns null: an unknown family shows up only
// when Add reaches AddToCounter.
std::shared_ptr<CounterSeries> MetricsLayer::FindCounter(std::string_view family,
                                                         std::vector<std::string> labelValues) {
  return std::make_shared<LayerSeries>(*this, std::string(family), std::move(labelValues));
}

// Every call returns the same layer, so all contexts share its families. The static's
// initialization is thread-safe, and the heap-held pointer is never destroyed, which keeps the
// layer usable during static destruction at exit.
std::shared_ptr<MetricsLayer> ProcessMetricsLayer() {
  // Kept for the life of the process: its listeners serve until exit.
  static auto* layer = new std::shared_ptr<MetricsLayer>(std::make_shared<SharedLayer>());
  return *layer;
}

}  // namespace taskweave::functionbus::metrics
