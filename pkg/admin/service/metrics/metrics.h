// The admin's metrics store client: one instant query per metric of one function (or function
// version) of the caller's tenant, built from a template of the metric, with every label value
// escaped inside its matcher; the samples of the first series come back.
//
// The running admin makes one client at its start when a metrics address is configured, and
// only reads it afterwards; Query may be called from any number of threads (each with its own
// request).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/admin/config/config.h"
#include "pkg/admin/model/metrics.h"
#include "pkg/common/httpclient/httpclient.h"
#include "pkg/common/result/result.h"

namespace taskweave::admin::service::metrics {

// Errors carry the admin code 130500 and the cause's text.
class Interface {
 public:
  virtual ~Interface() = default;
  // Applies the range defaults to the request (later queries of the same request see them).
  virtual Result<model::MetricsList> Query(model::MetricsQueryRequest& request) = 0;
};

// The query text of the request's Type: the template filled with the label matchers (tenant,
// function, then the version and revision or the creation time, then Extra), the grouping by
// the same keys, the range and resolution; " offset Nm" when Offset is set. Sets the defaults
// of Duration (10) and Interval (1). Fails for a type without a template.
Result<std::string> buildMetricsQuery(model::MetricsQueryRequest& r);

// A label value inside double quotes: backslash, double quote and line feed escaped.
std::string QuoteLabelValue(std::string_view value);

// The samples of the first series ("data"."result"[0]."values") of an instant query's answer
// body; entries that are not [number, string] are skipped with a warning, a value that is no
// number is 0 (±Inf when out of range). Null when there is none; a body that does not decode
// fails.
Result<model::MetricsList> parseQueryResult(std::string_view body);

class prom : public Interface {
 public:
  prom(std::shared_ptr<common::httpclient::HTTPClient> c, std::string baseURL)
      : c_(std::move(c)), baseURL_(std::move(baseURL)) {}
  Result<model::MetricsList> Query(model::MetricsQueryRequest& request) override;

 private:
  std::shared_ptr<common::httpclient::HTTPClient> c_;
  std::string baseURL_;
};

// Makes a client from the "metrics" section (time-out, no TLS, base URL = addr + api_version).
std::shared_ptr<Interface> New(const config::Config& cfg);
// The running admin's client (set by its start, cleared by its stop); null outside or without a
// metrics address.
Interface* Get();
// Replaces the client Get answers (the admin's start and stop; tests, before serving); returns
// the one it replaced.
std::shared_ptr<Interface> SetForTest(std::shared_ptr<Interface> client);

}  // namespace taskweave::admin::service::metrics
