#include "pkg/functionbus/metrics/metrics_layer.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include "pkg/common/gofmt/gofmt.h"

namespace taskweave::functionbus::metrics {

namespace gofmt = taskweave::common::gofmt;

namespace {

// Families and series names in memory, nothing served: the place of the shared layer until it
// is wired in.
class InMemoryLayer final : public MetricsLayer {
 public:
  Status RegisterCounter(std::string_view name, std::string_view,
                         const std::vector<std::string>&) override {
    std::lock_guard lock(mu_);
    if (!families_.emplace(name).second) {
      return Fail(gofmt::Sprintf("duplicate metrics collector registration attempted: %s", name));
    }
    return Ok();
  }
  void DeleteSeries(std::string_view, const std::vector<std::string>&) override {}
  Result<FetchedFunctionInfo> FetchFunctionInfo(std::string_view functionKey) override {
    return Fail(gofmt::Sprintf("cannot find the stored info of function %s in this component",
                               functionKey));
  }
  void RemoveFunctionInfo(std::string_view) override {}
  void ServeMetrics(const std::string&, const std::string&, const std::string&) override {
    std::fputs("metrics client initialization error: metrics listener is not available\n", stdout);
  }

 private:
  std::mutex mu_;
  std::set<std::string, std::less<>> families_;
};

}  // namespace

std::shared_ptr<MetricsLayer> ProcessMetricsLayer() {
  static std::shared_ptr<MetricsLayer> layer = std::make_shared<InMemoryLayer>();
  return layer;
}

}  // namespace taskweave::functionbus::metrics
