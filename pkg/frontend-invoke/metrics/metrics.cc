/*
 * Counts requests as Prometheus series labelled by function and outcome, and removes those series
 * when a function is deleted. Counting resolves a URN to stored function details, or to fallback
 * values, and both counting and deletion build their labels through LabelsOf, so they address the
 * same series. The process-wide functions at the end forward to one RequestCounter over the
 * default registries, which RegisterComponents also creates before it starts the scrape endpoint.
 */
#include "pkg/frontend-invoke/metrics/metrics.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/registry.h>

#include <thread>

#include "pkg/common/logger/log.h"
#include "pkg/common/metrics/function_info.h"
#include "pkg/common/metrics/server.h"
#include "pkg/common/urnutils/urnutils.h"
#include "pkg/frontend-invoke/constant/config.h"

namespace taskweave::frontend_invoke::metrics {

namespace cm = common::metrics;
using common::logger::GetLogger;

namespace {

// Decodes the string one code point at a time, with n the number of continuation bytes the lead
// byte announces. For C3 A9, n is 1 and cp starts at 3, then becomes (3 << 6) | 0x29 = 0xE9.
bool ValidUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + n, which must lie inside the string, so a sequence
    // cut off at the end is rejected.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Rejects overlong forms, values past the Unicode range and surrogates. C0 80, for example,
    // decodes to 0, which needs no second byte.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// A series is identified by its full label set, so changing a value here starts a new series.
prometheus::Labels LabelsOf(const cm::FunctionInfo& f, const char* flag) {
  return {{"functionName", f.FunctionName},
          {"tenantID", f.TenantID},
          {"revisionID", f.RevisionID},
          {"createTime", f.CreateTime},
          {"serviceID", f.ServiceID},
          {"functionVersion", f.Version},
          {"successFlag", flag}};
}

}  // namespace

bool IsValidLabelValues(const cm::FunctionInfo& info) {
  for (const std::string* s :
       {&info.FunctionName, &info.TenantID, &info.ServiceID, &info.Version}) {
    if (!ValidUTF8(*s)) {
      GetLogger().Errorf("invalid label:%s", fmt::format("label value {} is not UTF-8", *s));
      return false;
    }
  }
  return true;
}

// Neither member is owned: the family belongs to the Prometheus registry, so that registry and the
// function registry must outlive the counter.
struct RequestCounter::Impl {
  prometheus::Family<prometheus::Counter>* family;
  cm::FunctionRegistry& functions;
};

RequestCounter::RequestCounter(prometheus::Registry& registry, cm::FunctionRegistry& functions)
    : impl_(new Impl{&prometheus::BuildCounter()
                          .Name(std::string(kCounterName))
                          .Help(std::string(kCounterHelp))
                          .Register(registry),
                     functions}) {}

RequestCounter::~RequestCounter() = default;

void RequestCounter::FunctionInvocationProcess(std::string_view urn, bool failed) {
  common::urnutils::BaseURN base;
  if (auto parsed = common::urnutils::GetFunctionInfo(urn); parsed) {
    base = std::move(*parsed);
  } else {
    // A malformed URN is still counted: base stays empty and the request lands in a series with
    // empty names.
    GetLogger().Errorf("URN %s in wrong format: %s", urn, parsed.error().Text());
  }
  cm::FunctionInfo info;
  if (auto stored =
          impl_->functions.LoadFuncInfo(cm::RegistryKey(base.Name, base.TenantID, base.Version))) {
    // The stored entry supplies the real creation time and revision, which the URN does not carry.
    info = *stored;
  } else {
    info.FunctionName = base.Name;
    info.TenantID = base.TenantID;
    info.BusinessID = base.BusinessID;
    info.Version = base.Version;
    info.ServiceID = common::urnutils::ComplexFuncName().ParseFrom(base.Name).ServiceID;
    info.CreateTime = "N/A";
    info.RevisionID = "N/A";
  }
  if (!IsValidLabelValues(info)) return;
  impl_->family->Add(LabelsOf(info, failed ? "1" : "0")).Increment();
}

// The labels come from the registry entry, so the series are removed first and the entry last. A
// function without an entry gives an error and leaves its series alone.
Status RequestCounter::DeleteFunctionMetrics(std::string_view etcdKey) {
  cm::FetchResult got = impl_->functions.FetchFunctionInfo(etcdKey);
  if (!got.status) return got.status;
  if (!got.info)
    return Fail(
        fmt::format("cannot find the stored info of function {} in this component", etcdKey));
  const cm::FunctionInfo& f = *got.info;
  for (const char* flag : {"0", "1"}) {
    const prometheus::Labels labels = LabelsOf(f, flag);
    // Add creates a missing series, so Has is asked first; Add then merely returns the existing
    // counter that Remove needs.
    if (impl_->family->Has(labels)) impl_->family->Remove(&impl_->family->Add(labels));
  }
  (void)impl_->functions.Delete(got.registryKey);
  GetLogger().Infof("deleted metrics of function %s-%s-%s:%s successfully", f.FunctionName,
                    common::urnutils::Anonymize(f.TenantID), f.ServiceID, f.Version);
  return Ok();
}

RequestCounter& ProcessCounter() {
  // Never destroyed, so threads still counting during process exit find it intact.
  static RequestCounter* c =
      new RequestCounter(*cm::DefaultRegistry(), cm::DefaultFunctionRegistry());
  return *c;
}

void RegisterComponents() {
  (void)ProcessCounter();
  const std::string& ip = constant::ProcessEnvs().PodIP;
  in_addr a4;
  in6_addr a6;
  // The parsed addresses are not used; the calls only test that the text is IPv4 or IPv6. The
  // counter is registered by now, so counting works even if this returns early.
  if (inet_pton(AF_INET, ip.c_str(), &a4) != 1 && inet_pton(AF_INET6, ip.c_str(), &a6) != 1) {
    GetLogger().Errorf("failed to get pod ip");
    return;
  }
  const auto& m = constant::GetConfig().Metrics;
  // A missing metrics section and an empty value both select the default.
  std::string port =
      m && !m->MetricsPort.empty() ? m->MetricsPort : std::string(constant::kDefaultMetricsPort);
  std::string path =
      m && !m->MetricsPath.empty() ? m->MetricsPath : std::string(constant::kDefaultMetricsPath);
  // The endpoint serves for the life of the process.
  static std::jthread* server =
      new std::jthread([ip, port, path] { cm::InitMetricsServer(ip, port, path); });
  (void)server;
  GetLogger().Infof("init metrics successfully");
}

void FunctionInvocationProcess(std::string_view urn, bool failed) {
  ProcessCounter().FunctionInvocationProcess(urn, failed);
}

Status DeleteFunctionMetrics(std::string_view etcdKey) {
  return ProcessCounter().DeleteFunctionMetrics(etcdKey);
}

}  // namespace taskweave::frontend_invoke::metrics
