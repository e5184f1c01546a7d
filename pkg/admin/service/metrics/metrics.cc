/*
 * Turns a metrics request into a PromQL text, sends it as one GET and reads the JSON answer back
 * as a list of samples. Query runs the steps in order: buildMetricsQuery, which also writes
 * defaults into the caller's request, then the HTTP call, then parseQueryResult. A failed step is
 * logged with the request's trace ID and returned as an internal error, while a malformed sample
 * costs only a warning. The process-wide slot holds the client that Get hands out.
 */
#include "pkg/admin/service/metrics/metrics.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "pkg/admin/innererr/innererr.h"
#include "pkg/admin/service/client/client.h"
#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/logger/log.h"

namespace taskweave::admin::service::metrics {
namespace {

namespace hc = common::httpclient;
namespace json = common::jsoncodec;
using common::logger::GetLogger;

// Both defaults count minutes, because the templates print them with the suffix m: a request
// without a range gets [10m:1m].
constexpr std::uint64_t kDefaultDuration = 10;
constexpr std::uint64_t kDefaultInterval = 1;

client::ProcessSlot<Interface> slot;

const std::map<std::string, std::string, std::less<>>& Templates() {
  // Each template takes the matchers, the grouping, the duration and the interval in this order,
  // so a new one must fit the Sprintf arguments in buildMetricsQuery.
  static const std::map<std::string, std::string, std::less<>> templates{
      {std::string(model::kInvokeCount), "sum(zd_request_count{%s})by(%s)[%dm:%dm]"},
      {std::string(model::kInvokeDuration), "sum(zd_request_duration{%s})by(%s)[%dm:%dm]"},
      {std::string(model::kInstanceNum), "sum(zd_request_instance{%s})by(%s)[%dm:%dm]"},
  };
  return templates;
}

struct promSeries {
  // Entries stay raw JSON because one entry mixes a number and a string; parseQueryResult checks
  // the kind of each part before it decodes it.
  std::optional<std::vector<std::vector<json::RawMessage>>> Values;
};
TW_JSON_RECORD(promSeries, Field("values", &promSeries::Values))
struct promData {
  std::optional<std::vector<promSeries>> Result;
};
TW_JSON_RECORD(promData, Field("result", &promData::Result))
struct promResult {
  promData Data;
};
TW_JSON_RECORD(promResult, Field("data", &promResult::Data))

Error Internal(std::string text) { return Error(innererr::kInternalError, std::move(text)); }

bool IsJSONString(std::string_view raw) { return !raw.empty() && raw.front() == '"'; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// A sample value text as the store writes it: a decimal or hexadecimal float, or "NaN",
// "Inf", "+Inf", "-Inf" (any case). Out of range: ±Inf and false.
bool ParseSample(const std::string& text, double& v) {
  std::string_view body = text;
  const bool negative = !body.empty() && body.front() == '-';
  // The sign is dropped only for the word checks and the first-character check; strtod below reads
  // the full text, sign included.
  if (!body.empty() && (body.front() == '-' || body.front() == '+')) body.remove_prefix(1);
  if (EqualFold(body, "inf") || EqualFold(body, "infinity")) {
    v = negative ? -std::numeric_limits<double>::infinity()
                 : std::numeric_limits<double>::infinity();
    return true;
  }
  if (EqualFold(body, "nan")) {
    v = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  // Demanding a digit or a dot here keeps out forms that strtod alone would accept, such as
  // leading white space or "nan(1)".
  if (body.empty() ||
      !(std::isdigit(static_cast<unsigned char>(body.front())) || body.front() == '.')) {
    v = 0;
    return false;
  }
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
  // otherwise be taken for this call's.
  errno = 0;
  const double parsed = std::strtod(text.c_str(), &end);
  // The whole text must be consumed: "1.5x" stops at the x and gives 0 and false.
  if (end != text.c_str() + text.size()) {
    v = 0;
    return false;
  }
  v = parsed;
  // ERANGE can also mean underflow, which is accepted as the tiny or zero result; only an overflow
  // such as "1e999" returns false, with v left infinite.
  return !(errno == ERANGE && std::isinf(parsed));
}

}  // namespace

std::string QuoteLabelValue(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    // The backslash needs escaping as much as the quote: a value ending in a bare one would
    // swallow the closing quote.
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

Result<std::string> buildMetricsQuery(model::MetricsQueryRequest& r) {
  auto tmpl = Templates().find(r.Type);
  // This check comes before the defaults are set, so a request of unknown type is left unchanged.
  if (tmpl == Templates().end()) return Fail("unknown metrics type: " + r.Type);
  if (r.Duration == 0) r.Duration = kDefaultDuration;
  if (r.Interval == 0) r.Interval = kDefaultInterval;
  // The labels are views into the request, so its strings must not change until the query text is
  // built.
  std::vector<std::pair<std::string_view, std::string_view>> labels{{"tenantId", r.Head.TenantID},
                                                                    {"functionName", r.Name}};
  if (!r.Version.empty()) {
    labels.emplace_back("functionVersion", r.Version);
    labels.emplace_back("revisionID", r.RevisionID);
  } else {
    labels.emplace_back("createTime", r.CreatedTime);
  }
  for (const auto& [k, v] : r.Extra) labels.emplace_back(k, v);
  std::string matchers;
  std::string grouping;
  for (const auto& [k, v] : labels) {
    // Both lists grow by one key per round, so the test on matchers places the comma correctly in
    // grouping too.
    if (!matchers.empty()) {
      matchers += ',';
      grouping += ',';
    }
    matchers += k;
    matchers += '=';
    matchers += QuoteLabelValue(v);
    grouping += k;
  }
  std::string query =
      common::gofmt::Sprintf(tmpl->second, matchers, grouping, r.Duration, r.Interval);
  if (r.Offset != 0) query += common::gofmt::Sprintf(" offset %dm", r.Offset);
  return query;
}

Result<model::MetricsList> parseQueryResult(std::string_view body) {
  auto decoded = json::Unmarshal<promResult>(body);
  if (!decoded) return Fail(decoded.error());
  const auto& series = decoded->Data.Result;
  if (!series || series->empty() || !series->front().Values) return model::MetricsList{};
  auto& log = GetLogger();
  model::MetricsList out;
  for (const auto& entry : *series->front().Values) {
    if (entry.size() != 2) {
      log.Warnf("invalid length of prom query result");
      continue;
    }
    // The kind is settled before decoding: ["4","4"] fails on its time and [5,5] on its value, and
    // both are skipped.
    auto time = IsJSONString(entry[0].text) ? Result<double>(Fail("not a number"))
                                            : json::Unmarshal<double>(entry[0].text);
    auto text = IsJSONString(entry[1].text) ? json::Unmarshal<std::string>(entry[1].text)
                                            : Result<std::string>(Fail("not a string"));
    if (!time || !text) {
      log.Warnf("invalid type of prom query result");
      continue;
    }
    double value = 0;
    // An unreadable value still yields a sample: "abc" is kept at its time with the value 0.
    if (!ParseSample(*text, value)) log.Warnf("invalid value of prom query result");
    // The list comes into being with the first accepted entry, so a series of only malformed
    // entries gives null, not an empty list.
    if (!out) out.emplace();
    out->push_back({*time, {*time, value}});
  }
  return out;
}

Result<model::MetricsList> prom::Query(model::MetricsQueryRequest& r) {
  auto& log = GetLogger();
  auto query = buildMetricsQuery(r);
  if (!query) {
    log.Errorf("failed to build prom query, err: %s, traceID: %s", query.error().Text(),
               r.Head.TraceID);
    return Fail(Internal(query.error().Text()));
  }
  auto rsp = c_->Do("GET", baseURL_ + "/query",
                    {hc::WithQueryParams({{"query", *query}}),
                     hc::WithHeaders({{"Content-Type", "application/json"}})});
  if (!rsp) {
    log.Errorf("failed to query metrics, err: %s, traceID: %s", rsp.error().Text(), r.Head.TraceID);
    return Fail(Internal(rsp.error().Text()));
  }
  if (rsp->GetStatusCode() != 200) {
    log.Errorf("failed to query metrics, code: %d, traceID: %s", rsp->GetStatusCode(),
               r.Head.TraceID);
    return Fail(Internal("response code error"));
  }
  auto samples = parseQueryResult(rsp->GetBody());
  if (!samples) {
    log.Errorf("failed to parse metrics result, err: %s, traceID: %s", samples.error().Text(),
               r.Head.TraceID);
    return Fail(Internal(samples.error().Text()));
  }
  return samples;
}

std::shared_ptr<Interface> New(const config::Config& cfg) {
  const auto& section = cfg.Services.Metrics;
  hc::Config hcfg;
  hcfg.Timeout = std::chrono::seconds(section.Timeout);
  // Address and version are joined with nothing between them, so a slash needed there must come
  // from the configuration.
  return std::make_shared<prom>(hc::New(hcfg), section.Addr + section.APIVersion);
}

Interface* Get() { return slot.Get(); }

std::shared_ptr<Interface> SetForTest(std::shared_ptr<Interface> c) {
  return slot.Set(std::move(c));
}

}  // namespace taskweave::admin::service::metrics
