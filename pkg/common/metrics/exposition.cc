/*
 * Renders metric families as Prometheus exposition text, appended to a single string.
 * SerializeText puts families and series in order, writes the two header lines of a family and
 * picks the samples that its type calls for. AppendSample then writes one line per sample. Float
 * values and the bounds in quantile and le labels share AppendValue, while counts are written as
 * plain integers. The families arrive by value, so sorting leaves the caller's vector alone.
 */
#include "pkg/common/metrics/exposition.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "pkg/common/gofmt/forms.h"

namespace taskweave::common::metrics {
namespace {

// With quote set, as for label values, double quotes are escaped too. HELP text is not enclosed in
// quotes and keeps them as they are.
void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out.push_back(c);
    }
  }
}

const char* TypeName(prometheus::MetricType t) {
  switch (t) {
    case prometheus::MetricType::Counter:
      return "counter";
    case prometheus::MetricType::Gauge:
      return "gauge";
    case prometheus::MetricType::Summary:
      return "summary";
    case prometheus::MetricType::Histogram:
      return "histogram";
    case prometheus::MetricType::Untyped:
      break;
  }
  return "untyped";
}

// A label that comes from the metric type rather than from the series, quantile or le; a null name
// means there is none.
struct Extra {
  const char* name = nullptr;
  double value = 0;
};

// The value comes in as finished text because counts and floats differ in form: a count of 1234567
// stays "1234567", while AppendValue would write "1.234567e+06".
void AppendSample(std::string& out, const std::string& name, const char* suffix,
                  const prometheus::ClientMetric& m, Extra extra, const std::string& value,
                  int64_t timestamp) {
  out += name;
  out += suffix;
  if (!m.label.empty() || extra.name != nullptr) {
    out.push_back('{');
    bool first = true;
    for (const auto& l : m.label) {
      if (!first) out.push_back(',');
      first = false;
      out += l.name;
      out += "=\"";
      AppendEscaped(out, l.value, true);
      out.push_back('"');
    }
    if (extra.name != nullptr) {
      // For a series without labels of its own, first is still true here, which gives {le="1"}
      // with no leading comma.
      if (!first) out.push_back(',');
      out += extra.name;
      out += "=\"";
      AppendValue(out, extra.value);
      out.push_back('"');
    }
    out.push_back('}');
  }
  out.push_back(' ');
  out += value;
  // Zero means no timestamp was set, and the field is left out.
  if (timestamp != 0) {
    out.push_back(' ');
    out += std::to_string(timestamp);
  }
  out.push_back('\n');
}

std::string Float(double v) {
  std::string s;
  AppendValue(s, v);
  return s;
}

}  // namespace

void AppendValue(std::string& out, double v) {
  // The test for 0 also catches -0.0, which therefore prints without a sign. NaN equals none of
  // the three constants and falls through to its own branch.
  if (v == 1) {
    out += "1";
  } else if (v == 0) {
    out += "0";
  } else if (v == -1) {
    out += "-1";
  } else if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    gofmt::AppendFloat(out, v, 'g', -1, 64);
  }
}

std::string SerializeText(std::vector<prometheus::MetricFamily> families) {
  std::sort(families.begin(), families.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  std::string out;
  for (auto& f : families) {
    if (f.metric.empty()) continue;
    // Compares label values position by position and ignores the names, so the order is meaningful
    // only if the series of a family list their labels alike. When one list is a prefix of the
    // other, the shorter comes first.
    std::sort(f.metric.begin(), f.metric.end(), [](const auto& a, const auto& b) {
      std::size_t n = std::min(a.label.size(), b.label.size());
      for (std::size_t i = 0; i < n; ++i) {
        if (a.label[i].value != b.label[i].value) return a.label[i].value < b.label[i].value;
      }
      return a.label.size() < b.label.size();
    });
    out += "# HELP ";
    out += f.name;
    out.push_back(' ');
    AppendEscaped(out, f.help, false);
    out += "\n# TYPE ";
    out += f.name;
    out.push_back(' ');
    out += TypeName(f.type);
    out.push_back('\n');
    for (const auto& m : f.metric) {
      switch (f.type) {
        case prometheus::MetricType::Counter:
          AppendSample(out, f.name, "", m, {}, Float(m.counter.value), m.timestamp_ms);
          break;
        case prometheus::MetricType::Gauge:
          AppendSample(out, f.name, "", m, {}, Float(m.gauge.value), m.timestamp_ms);
          break;
        case prometheus::MetricType::Untyped:
          AppendSample(out, f.name, "", m, {}, Float(m.untyped.value), m.timestamp_ms);
          break;
        case prometheus::MetricType::Summary:
          for (const auto& q : m.summary.quantile) {
            AppendSample(out, f.name, "", m, {"quantile", q.quantile}, Float(q.value),
                         m.timestamp_ms);
          }
          AppendSample(out, f.name, "_sum", m, {}, Float(m.summary.sample_sum), m.timestamp_ms);
          AppendSample(out, f.name, "_count", m, {}, std::to_string(m.summary.sample_count),
                       m.timestamp_ms);
          break;
        case prometheus::MetricType::Histogram: {
          // Bucket counts are already cumulative and are written unchanged. If no bucket has an
          // infinite bound, one is added with sample_count, since every observation lies at or
          // below infinity.
          bool inf = false;
          for (const auto& b : m.histogram.bucket) {
            AppendSample(out, f.name, "_bucket", m, {"le", b.upper_bound},
                         std::to_string(b.cumulative_count), m.timestamp_ms);
            inf = inf || std::isinf(b.upper_bound);
          }
          if (!inf) {
            AppendSample(out, f.name, "_bucket", m, {"le", std::numeric_limits<double>::infinity()},
                         std::to_string(m.histogram.sample_count), m.timestamp_ms);
          }
          AppendSample(out, f.name, "_sum", m, {}, Float(m.histogram.sample_sum), m.timestamp_ms);
          AppendSample(out, f.name, "_count", m, {}, std::to_string(m.histogram.sample_count),
                       m.timestamp_ms);
          break;
        }
      }
    }
  }
  return out;
}

}  // namespace taskweave::common::metrics
