/*
 * Brings up the admin's clients by walking a fixed table of steps, each with an init function, a
 * test of whether the configuration wants it and a log format. A step that is not wanted is
 * skipped without an error. A failing one ends the walk, and the clients made before it are not
 * undone here.
 */
#include "pkg/admin/service/service.h"

#include <functional>
#include <string_view>

#include "pkg/admin/service/accessor/accessor.h"
#include "pkg/admin/service/instancemanager/instancemanager.h"
#include "pkg/admin/service/logger/logger.h"
#include "pkg/admin/service/metrics/metrics.h"
#include "pkg/admin/service/repo/repo.h"
#include "pkg/common/logger/log.h"

namespace taskweave::admin::service {
namespace {

// Each client's package makes its client here; until a package exists its step makes nothing.
Status InitRepoClient(const config::Config& cfg) { return repo::Init(cfg); }
Status InitAccessorClient(const config::Config& cfg) { return accessor::Init(cfg); }
Status InitLogSearchClient(const config::Config& cfg) { return logger::Init(cfg); }
Status InitMetricsClient(const config::Config& cfg) { return metrics::Init(cfg); }
// InitOwners runs only after Init has succeeded; a failure of either is logged under the same
// step.
Status InitInstanceManagerClient(const config::Config& cfg) {
  if (auto st = instancemanager::Init(cfg); !st) return st;
  return instancemanager::InitOwners(cfg);
}

struct Step {
  Status (*init)(const config::Config&);
  bool (*wanted)(const config::Config&);
  std::string_view failure;
};

bool Always(const config::Config&) { return true; }
bool HasAccessor(const config::Config& c) { return !c.Services.FunctionAccessor.Addr.empty(); }
bool HasMetrics(const config::Config& c) { return !c.Services.Metrics.Addr.empty(); }

// The order of the rows is the order of start. Each failure text needs exactly one %s, which
// InitService fills with the error's text.
constexpr Step kSteps[] = {
    {InitRepoClient, Always, "failed to init repo service, err: %s"},
    {InitAccessorClient, HasAccessor, "failed to init accessor service, err: %s"},
    {InitLogSearchClient, Always, "failed to init log search service, err: %s"},
    {InitMetricsClient, HasMetrics, "failed to init metrics service, err: %s"},
    {InitInstanceManagerClient, Always, "failed to init instance manager service, err: %s"},
};

}  // namespace

Status InitService(const config::Config& cfg) {
  for (const Step& s : kSteps) {
    if (!s.wanted(cfg)) continue;
    if (auto st = s.init(cfg); !st) {
      common::logger::GetLogger().Errorf(s.failure, st.error().Text());
      return st;
    }
  }
  return Ok();
}

}  // namespace taskweave::admin::service
