/*
 * Turns function metadata events and instance events into labelled Prometheus series, and serves
 * their registry over a metrics server. A put event records the function's key in a set and passes
 * the event on to the shared label registry; a delete event looks the function up there, then
 * drops the key and the series. The collecting calls first pass their argument through that label
 * registry, so the labels come from its answer and not straight from the caller. Two separate
 * mutexes guard the key set and the server. The free functions at the end forward to one
 * process-wide object.
 */
#include "pkg/worker-manager/metrics/metrics.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "pkg/common/logger/log.h"
#include "pkg/common/metrics/server.h"
#include "pkg/common/urnutils/urnutils.h"
#include "pkg/common/utils/utils.h"

namespace taskweave::worker_manager::metrics {

namespace cm = common::metrics;
using common::logger::GetLogger;

namespace {

// The full label set identifies a series, so a changed value in any label addresses a different
// one. The version is a separate argument because the instance gauge passes a normalized form of
// it.
prometheus::Labels LabelsOf(const FunctionInfo& f, const std::string& version) {
  return {{"functionName", f.FunctionName}, {"tenantId", f.TenantID},
          {"revisionID", f.RevisionID},     {"createTime", f.CreateTime},
          {"serviceId", f.ServiceID},       {"functionVersion", version}};
}

// inet_pton returns 1 only for a well-formed address, so an empty string or a host name is
// rejected.
bool IsIP(const std::string& s) {
  in_addr a4;
  in6_addr a6;
  return inet_pton(AF_INET, s.c_str(), &a4) == 1 || inet_pton(AF_INET6, s.c_str(), &a6) == 1;
}

// Remove needs a pointer to the metric, and Add returns the existing one when the labels are
// already present. Without the Has check, Add would first create a series just to remove it.
template <class Family>
void RemoveSeries(Family& family, const prometheus::Labels& labels) {
  if (family.Has(labels)) family.Remove(&family.Add(labels));
}

}  // namespace

// Examples: "l.s.t" gives "$latest", "007" gives "7", and "10" stays "10". A version of zeros
// only, or an empty one, gives an empty string.
std::string RegularVersion(std::string_view version) {
  if (version == "l.s.t") return "$latest";
  const auto first = version.find_first_not_of('0');
  return first == std::string_view::npos ? std::string() : std::string(version.substr(first));
}

// The constructor fills this as an aggregate, so the order of the fields must match the order of
// its initializers.
struct WorkerManagerMetrics::Impl {
  // Not owned: the server receives it through a shared_ptr whose deleter does nothing, so the
  // registry must outlive this object.
  prometheus::Registry& registry;
  cm::FunctionRegistry& functions;
  Options options;
  prometheus::Family<prometheus::Counter>& coldStartCount;
  prometheus::Family<prometheus::Gauge>& coldStartTime;
  prometheus::Family<prometheus::Gauge>& requestInstance;

  // Guards known. Instance events only read the set and share the lock; put and delete events take
  // it exclusively.
  mutable std::shared_mutex knownMu;
  // Keys are built by RegistryKey from function name, tenant and version, in that order.
  std::unordered_set<std::string> known;

  // Guards the server pointer, which RegisterComponents may replace while Port reads it.
  std::mutex serverMu;
  std::unique_ptr<cm::MetricsServer> server;

  bool Known(const std::string& key) const {
    std::shared_lock lock(knownMu);
    return known.contains(key);
  }
};

WorkerManagerMetrics::WorkerManagerMetrics(prometheus::Registry& registry,
                                           cm::FunctionRegistry& functions, Options options)
    : impl_(new Impl{registry,
                     functions,
                     std::move(options),
                     prometheus::BuildCounter()
                         .Name(std::string(kColdStartCount))
                         .Help("Number of cold start times of a function")
                         .Register(registry),
                     prometheus::BuildGauge()
                         .Name(std::string(kColdStartTime))
                         .Help("Cold start time of a function")
                         .Register(registry),
                     prometheus::BuildGauge()
                         .Name(std::string(kRequestInstance))
                         .Help("The number of function instances")
                         .Register(registry),
                     {},
                     {},
                     {},
                     {}}) {}

WorkerManagerMetrics::~WorkerManagerMetrics() {
  if (impl_->server) impl_->server->Stop();
}

// Missing configuration or an unusable pod address is returned as a failure. A server that cannot
// start is not: the caller still gets Ok and any earlier server stays in place.
Status WorkerManagerMetrics::RegisterComponents(
    const std::string& host, const std::optional<config::MetricsConfig>& metricsConfig) {
  if (!metricsConfig) {
    GetLogger().Errorf("failed to get metric configurations");
    return Fail("cannot get metric configurations");
  }
  std::string listen = host;
  if (listen.empty()) {
    listen =
        impl_->options.getenv ? impl_->options.getenv("POD_IP") : common::utils::GetEnv("POD_IP");
    // Only the address taken from the environment is checked; a host given by the caller is passed
    // on as it is.
    if (!IsIP(listen)) {
      GetLogger().Errorf("failed to get the pod IP");
      return Fail("cannot get the pod IP");
    }
  }
  const std::string port = metricsConfig->MetricsPort.empty()
                               ? std::string(config::kDefaultMetricsPort)
                               : metricsConfig->MetricsPort;
  const std::string path = metricsConfig->MetricsPath.empty()
                               ? std::string(config::kDefaultMetricsPath)
                               : metricsConfig->MetricsPath;
  // The server runs on its own threads; a failure to start is reported on standard output.
  auto server = cm::MetricsServer::Start(
      listen, port, path,
      cm::MetricsServerOptions{
          std::shared_ptr<prometheus::Registry>(&impl_->registry, [](auto*) {}), {}});
  if (!server) {
    std::printf("metrics client initialization error: %s\n", server.error().c_str());
    std::fflush(stdout);
    return Ok();
  }
  std::lock_guard lock(impl_->serverMu);
  // A repeated call swaps servers: the old one is stopped only after the new one has started.
  if (impl_->server) impl_->server->Stop();
  impl_->server = std::move(*server);
  return Ok();
}

uint16_t WorkerManagerMetrics::Port() const {
  std::lock_guard lock(impl_->serverMu);
  return impl_->server ? impl_->server->Port() : 0;
}

Status WorkerManagerMetrics::CreateFunctionMetrics(std::string_view etcdKey,
                                                   std::string_view value) {
  // The key must split into exactly 11 parts; part 6 is the tenant, part 8 the function name and
  // part 10 the version. For "0/1/2/3/4/5/T/7/F/9/V" these are T, F and V. The length check must
  // come before the indexing below.
  const auto parts = common::utils::SplitView(etcdKey, "/");
  if (parts.size() != 11) {
    GetLogger().Errorf("the etcdKey length (%d) is incorrect", parts.size());
    return Fail("incorrect etcdKey length");
  }
  {
    // The inner scope releases the lock before logging and before the call into the label
    // registry.
    std::unique_lock lock(impl_->knownMu);
    impl_->known.insert(cm::RegistryKey(parts[8], parts[6], parts[10]));
  }
  GetLogger().Infof("create metrics of function %s-%s:%s successfully", parts[8],
                    common::urnutils::Anonymize(parts[6]), parts[10]);
  return impl_->functions.CreateFunctionMetrics(etcdKey, value);
}

Status WorkerManagerMetrics::DeleteFunctionMetrics(std::string_view etcdKey) {
  // The lookup supplies both the set key and the label values. If it fails or finds nothing, the
  // function returns before the set or a series is touched.
  cm::FetchResult got = impl_->functions.FetchFunctionInfo(etcdKey);
  if (!got.status) return got.status;
  if (!got.info) {
    return Fail(
        fmt::format("cannot find the stored info of function {} in this component", etcdKey));
  }
  {
    std::unique_lock lock(impl_->knownMu);
    impl_->known.erase(got.registryKey);
  }
  const FunctionInfo& f = *got.info;
  const prometheus::Labels labels = LabelsOf(f, f.Version);
  RemoveSeries(impl_->coldStartCount, labels);
  RemoveSeries(impl_->coldStartTime, labels);
  RemoveSeries(impl_->requestInstance, labels);
  GetLogger().Infof("deleted metrics of function %s-%s-%s:%s successfully", f.FunctionName,
                    common::urnutils::Anonymize(f.TenantID), f.ServiceID, f.Version);
  return Ok();
}

// Add creates the series on first use, so a function's first cold start takes its counter from 0
// to 1.
void WorkerManagerMetrics::CollectColdStartCount(const FunctionInfo& info) {
  const FunctionInfo f = impl_->functions.FunctionInfoProcess(info);
  impl_->coldStartCount.Add(LabelsOf(f, f.Version)).Increment();
}

void WorkerManagerMetrics::CollectColdStartTime(const FunctionInfo& info) {
  const FunctionInfo f = impl_->functions.FunctionInfoProcess(info);
  impl_->coldStartTime.Add(LabelsOf(f, f.Version)).Increment();
}

void WorkerManagerMetrics::CalculateFuncInstance(const FunctionInfo& info, std::string_view event) {
  const FunctionInfo f = impl_->functions.FunctionInfoProcess(info);
  prometheus::Gauge& g = impl_->requestInstance.Add(LabelsOf(f, RegularVersion(f.Version)));
  // The lookup takes the version as the label registry gives it, not the normalized label: "l.s.t"
  // is looked up as "l.s.t" although the label reads "$latest". An unknown function leaves the
  // gauge's value unchanged.
  if (!impl_->Known(cm::RegistryKey(f.FunctionName, f.TenantID, f.Version))) {
    GetLogger().Debugf("%s metrics has been deleted", f.FunctionName);
    return;
  }
  // Each recognized event moves the gauge by exactly one; other event text only logs a warning.
  if (event == kAddAnInstance) {
    g.Increment();
    GetLogger().Debugf("%s added one instance", f.FunctionName);
  } else if (event == kDeleteAnInstance) {
    g.Decrement();
    GetLogger().Debugf("%s deleted one instance", f.FunctionName);
  } else {
    GetLogger().Warnf("%s no event is added or deleted", f.FunctionName);
  }
}

// Initialization of the local static is thread-safe, so concurrent first callers get the same
// object. It is never deleted, so its destructor does not run at exit and metrics can still be
// recorded during shutdown.
WorkerManagerMetrics& WorkerManagerMetrics::Process() {
  static WorkerManagerMetrics* m =
      new WorkerManagerMetrics(*cm::DefaultRegistry(), cm::DefaultFunctionRegistry());
  return *m;
}

// This and the functions below forward to the process-wide object, and whichever is called first
// creates it.
Status RegisterComponents(const std::string& host,
                          const std::optional<config::MetricsConfig>& metricsConfig) {
  return WorkerManagerMetrics::Process().RegisterComponents(host, metricsConfig);
}
Status CreateFunctionMetrics(std::string_view etcdKey, std::string_view value) {
  return WorkerManagerMetrics::Process().CreateFunctionMetrics(etcdKey, value);
}
Status DeleteFunctionMetrics(std::string_view etcdKey) {
  return WorkerManagerMetrics::Process().DeleteFunctionMetrics(etcdKey);
}
void CollectColdStartCount(const FunctionInfo& info) {
  WorkerManagerMetrics::Process().CollectColdStartCount(info);
}
void CollectColdStartTime(const FunctionInfo& info) {
  WorkerManagerMetrics::Process().CollectColdStartTime(info);
}
void CalculateFuncInstance(const FunctionInfo& info, std::string_view event) {
  WorkerManagerMetrics::Process().CalculateFuncInstance(info, event);
}

}  // namespace taskweave::worker_manager::metrics
