/*
 * Registers the request counter families and their listener once per context, then counts ended
 * invocations and drops the series of deleted functions. Registration has to come first, since the
 * layer adds nothing to a family it does not know. CountRequest turns a function key into label
 * values through the layer and keeps the series handles it gets in series_; DeleteFunctionMetrics
 * empties that map before the layer deletes the counters. seriesMu_ orders the two: counts on kept
 * handles share it, while adding or dropping handles takes it alone.
 */
#include "pkg/functionbus/metrics/metrics.h"

#include <utility>
#include <vector>

#include "pkg/common/flags/strconv.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/urnutils/urnutils.h"
#include "pkg/functionbus/config/config.h"

namespace taskweave::functionbus::metrics {

namespace flags = taskweave::common::flags;
namespace logger = taskweave::common::logger;
namespace urnutils = taskweave::common::urnutils;

namespace {

constexpr const char* kDefaultPort = "9098";
constexpr const char* kDefaultPath = "/metrics";
constexpr std::int64_t kMinPort = 1024;
constexpr std::int64_t kMaxPort = 65535;
constexpr std::size_t kMaxPathLength = 64;

// The order is a contract: the layer pairs the i-th name with the i-th value, and
// DeleteFunctionMetrics and CountRequest both list their values in this order. A label moved here
// must move there too, or values land under the wrong names.
const std::vector<std::string>& DurationLabels() {
  static const std::vector<std::string> labels = {"functionName", "tenantId",  "revisionID",
                                                  "createTime",   "serviceId", "functionVersion"};
  return labels;
}

// The flag comes last, so callers take the six duration values and append "1" or "0" to get a full
// set for the count family.
std::vector<std::string> CountLabels() {
  auto labels = DurationLabels();
  labels.push_back("successflag");
  return labels;
}

}  // namespace

std::optional<ListenerSettings> GetConfig(common::Configs& configs) {
  auto& log = logger::GetLogger();
  ListenerSettings s{kDefaultPort, kDefaultPath};
  if (configs.Metrics) {
    // The defaults are written into the caller's configuration, so later readers of the section
    // see the values in use. Without a section, s keeps its built-in defaults.
    if (configs.Metrics->MetricsPath.empty()) configs.Metrics->MetricsPath = kDefaultPath;
    if (configs.Metrics->MetricsPort.empty()) configs.Metrics->MetricsPort = kDefaultPort;
    s.port = configs.Metrics->MetricsPort;
    s.path = configs.Metrics->MetricsPath;
  }
  // The port stays text in the result; the number serves the checks. "abc" fails here, while
  // "70000" parses and is turned away by the range check below.
  auto port = flags::ParseInt(s.port, 10, 64);
  if (port.err != flags::NumError::kNone) {
    log.Errorf("metrics port %s not right ", s.port);
    return std::nullopt;
  }
  if (port.value < kMinPort || port.value > kMaxPort) {
    log.Errorf("metrics port %s not in [%d, %d] ", s.port, kMinPort, kMaxPort);
    return std::nullopt;
  }
  if (s.path.size() >= kMaxPathLength) {
    log.Errorf("metrics length of path more than %d", static_cast<int>(kMaxPathLength));
  }
  return s;
}

BusMetrics::BusMetrics(std::shared_ptr<MetricsLayer> layer) : layer_(std::move(layer)) {}

Status BusMetrics::RegisterComponents(const std::string& host, const std::string&,
                                      bool metricsEnable, common::BusContext& ctx) {
  return once_.Do([&] { return Register(host, metricsEnable, ctx); });
}

Status BusMetrics::Register(const std::string& host, bool metricsEnable, common::BusContext& ctx) {
  auto& log = logger::GetLogger();
  for (auto [name, help, labels] :
       {std::tuple{kRequestDuration, "Time cost of a function request", DurationLabels()},
        std::tuple{kRequestCount, "Counters of function invocation requests", CountLabels()}}) {
    // A family that cannot be registered is logged and does not stop the start. A second context
    // over the same layer finds the names taken and still counts into the families of the first.
    if (auto st = layer_->RegisterCounter(name, help, labels); !st) {
      log.Errorf("failed to register metrics %s: %s", name, st.error());
    }
  }
  std::string listenHost = host;
  if (listenHost.empty()) {
    listenHost = ctx.Env().PodIP;
    if (!config::IsIPAddress(listenHost)) {
      log.Errorf("failed to get the pod IP");
      return Fail("cannot get the pod IP");
    }
  }
  // Read even when metricsEnable is false, so a bad port fails the registration either way.
  auto settings = GetConfig(ctx.MainConfig());
  if (!settings) return Fail("metrics config error");
  if (metricsEnable) {
    layer_->ServeMetrics(listenHost, settings->port, settings->path);
    counting_.store(true, std::memory_order_relaxed);
  }
  return Ok();
}

void BusMetrics::DeleteFunctionMetrics(std::string_view functionKey) {
  auto& log = logger::GetLogger();
  // The stored entry supplies the label values that identify the series, so it is removed only
  // after they are deleted.
  auto fetched = layer_->FetchFunctionInfo(functionKey);
  if (!fetched) {
    log.Errorf("failed to fetch function info of %s when deleting metrics: %s", functionKey,
               fetched.error());
    return;
  }
  const FunctionInfo& f = fetched->Info;
  std::vector<std::string> values = {f.FunctionName, f.TenantID,  f.RevisionID,
                                     f.CreateTime,   f.ServiceID, f.Version};
  {
    std::unique_lock lock(seriesMu_);
    // Drops the handles of other functions too. They find their series again at the next count
    // with totals intact, because the totals live in the layer.
    series_.clear();
    layer_->DeleteSeries(kRequestDuration, values);
    // The count family has a seventh label, so each outcome is a series of its own: the values
    // ending in "1" go first, then those ending in "0".
    values.emplace_back("1");
    layer_->DeleteSeries(kRequestCount, values);
    values.back() = "0";
    layer_->DeleteSeries(kRequestCount, values);
  }
  layer_->RemoveFunctionInfo(fetched->RegistryKey);
  log.Infof("deleted metrics of function %s-%s-%s:%s successfully", f.FunctionName,
            urnutils::Anonymize(f.TenantID), f.ServiceID, f.Version);
}

void BusMetrics::CountRequest(std::string_view funcKey, bool failed) {
  // For "t1/f1/2", a is 2 and b is 5, which gives tenant "t1", function "f1" and version "2". A
  // key with fewer than two slashes is not counted; further slashes stay in the version.
  const std::size_t a = funcKey.find('/');
  const std::size_t b = a == std::string_view::npos ? a : funcKey.find('/', a + 1);
  if (b == std::string_view::npos) return;
  // Read before the labels are fetched. If they change in between, the entry is stored under the
  // older number and the next count fetches them again.
  const std::uint64_t generation = layer_->LabelsGeneration();
  {
    std::shared_lock lock(seriesMu_);
    auto it = series_.find(funcKey);
    if (it != series_.end() && it->second.generation == generation) {
      if (auto* s = (failed ? it->second.failed : it->second.ok).get()) {
        s->Add(1);
        return;
      }
    }
  }
  // First count of the key at this generation, or of this outcome: the labels are asked for
  // outside the lock (the stand-in labels of an unknown function are not kept).
  KeptLabels labels = layer_->FunctionLabelsToKeep(funcKey.substr(a + 1, b - a - 1),
                                                   funcKey.substr(0, a), funcKey.substr(b + 1));
  FunctionInfo& f = labels.Info;
  std::vector<std::string> values = {std::move(f.FunctionName), std::move(f.TenantID),
                                     std::move(f.RevisionID),   std::move(f.CreateTime),
                                     std::move(f.ServiceID),    std::move(f.Version)};
  if (!labels.Keep) {
    values.emplace_back(failed ? "1" : "0");
    layer_->AddToCounter(kRequestCount, values, 1);
    return;
  }
  std::unique_lock lock(seriesMu_);
  auto it = series_.find(funcKey);
  // Another thread may have filled the entry between the two locks. An older entry is replaced
  // whole, which also drops its handles to series with the old labels; an entry of the same or a
  // newer generation is used instead of the values fetched here.
  if (it == series_.end()) {
    it = series_.emplace(std::string(funcKey), CountSeries{generation, std::move(values)}).first;
  } else if (it->second.generation < generation) {
    it->second = CountSeries{generation, std::move(values)};
  }
  auto& series = failed ? it->second.failed : it->second.ok;
  if (!series) {
    // Copied, because the other outcome needs the same values without this flag. If no series is
    // found, the slot stays empty and the next count tries again.
    std::vector<std::string> withFlag = it->second.labelValues;
    withFlag.emplace_back(failed ? "1" : "0");
    series = layer_->FindCounter(kRequestCount, std::move(withFlag));
    if (!series) return;
  }
  series->Add(1);
}

BusMetrics& GetBusMetrics(common::BusContext& ctx) {
  return ctx.busMetrics.Get([] { return std::make_shared<BusMetrics>(ProcessMetricsLayer()); });
}

Status RegisterComponents(const std::string& host, const std::string& configPath,
                          bool metricsEnable, common::BusContext& ctx) {
  return GetBusMetrics(ctx).RegisterComponents(host, configPath, metricsEnable, ctx);
}

void DeleteFunctionMetrics(std::string_view functionKey, common::BusContext& ctx) {
  GetBusMetrics(ctx).DeleteFunctionMetrics(functionKey);
}

}  // namespace taskweave::functionbus::metrics
