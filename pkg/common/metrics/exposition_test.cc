/*
 * Compares complete output strings, so a change in order, spacing, escaping or number form makes a
 * test fail. One test covers the number text alone, one feeds hand-built families of all five
 * metric types to SerializeText, and one serializes what a real prometheus-cpp registry collects.
 */
#include "pkg/common/metrics/exposition.h"

#include <gtest/gtest.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <cmath>
#include <limits>

namespace taskweave::common::metrics {
namespace {

// The pairs around the switch to exponent form matter most: 123456 stays plain and 1234567 does
// not, 0.0001 stays plain and 1e-05 does not. Negative zero has to lose its sign.
TEST(Exposition, ValuesInGoText) {
  const std::pair<double, const char*> cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-1, "-1"},
      {0.1, "0.1"},
      {1e-05, "1e-05"},
      {1e+21, "1e+21"},
      {123456, "123456"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {2.5e-300, "2.5e-300"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& [v, want] : cases) {
    // AppendValue only appends, so each case needs a fresh string.
    std::string out;
    AppendValue(out, v);
    EXPECT_EQ(out, want);
  }
}

// The families are added out of name order and must come out as duration, latency, requests_total,
// up.
TEST(Exposition, FamiliesSeriesAndEscapesAsTheGoComponentsWriteThem) {
  using prometheus::ClientMetric;
  using prometheus::MetricFamily;
  using prometheus::MetricType;
  std::vector<MetricFamily> families;
  {
    // The help text and the path label below both hold a newline, a quote and a backslash. The
    // quote may be escaped only in the label.
    MetricFamily f{"requests_total", "Requests.\nBy \"code\" \\ path.", MetricType::Counter, {}};
    ClientMetric b;
    b.label = {{"code", "500"}, {"path", "a\"b\\c\nd"}};
    b.counter.value = 2;
    ClientMetric a;
    a.label = {{"code", "200"}, {"path", "/"}};
    a.counter.value = 1e+21;
    // Given in reverse: "200" sorts before "500", so the series of a must be written first.
    f.metric = {b, a};
    families.push_back(f);
  }
  // A family without series must leave no trace, not even its HELP and TYPE lines.
  families.push_back(MetricFamily{"empty", "skipped", MetricType::Gauge, {}});
  {
    MetricFamily f{"latency", "", MetricType::Histogram, {}};
    ClientMetric m;
    m.histogram.sample_count = 3;
    m.histogram.sample_sum = 0.1;
    // Each pair is the cumulative count, then the upper bound. No infinite bound is given, so the
    // expected "+Inf" line with 3 has to come from sample_count.
    m.histogram.bucket = {{1, 0.005}, {2, 0.5}};
    f.metric = {m};
    families.push_back(f);
  }
  {
    MetricFamily f{"duration", "D", MetricType::Summary, {}};
    ClientMetric m;
    m.label = {{"fn", "f"}};
    m.summary.sample_count = 4;
    m.summary.sample_sum = 1e-05;
    // Each pair is the quantile, then its value; a NaN value must still be printed.
    m.summary.quantile = {{0.5, std::nan("")}, {0.99, 1}};
    f.metric = {m};
    families.push_back(f);
  }
  {
    MetricFamily f{"up", "U", MetricType::Untyped, {}};
    ClientMetric m;
    m.untyped.value = 1;
    // The only sample with a timestamp, which must follow the value after a space.
    m.timestamp_ms = 1700000000123;
    f.metric = {m};
    families.push_back(f);
  }
  EXPECT_EQ(SerializeText(families),
            "# HELP duration D\n"
            "# TYPE duration summary\n"
            "duration{fn=\"f\",quantile=\"0.5\"} NaN\n"
            "duration{fn=\"f\",quantile=\"0.99\"} 1\n"
            "duration_sum{fn=\"f\"} 1e-05\n"
            "duration_count{fn=\"f\"} 4\n"
            "# HELP latency \n"
            "# TYPE latency histogram\n"
            "latency_bucket{le=\"0.005\"} 1\n"
            "latency_bucket{le=\"0.5\"} 2\n"
            "latency_bucket{le=\"+Inf\"} 3\n"
            "latency_sum 0.1\n"
            "latency_count 3\n"
            "# HELP requests_total Requests.\\nBy \"code\" \\\\ path.\n"
            "# TYPE requests_total counter\n"
            "requests_total{code=\"200\",path=\"/\"} 1e+21\n"
            "requests_total{code=\"500\",path=\"a\\\"b\\\\c\\nd\"} 2\n"
            "# HELP up U\n"
            "# TYPE up untyped\n"
            "up 1 1700000000123\n");
}

TEST(Exposition, ARegistryOfTheCoreLibrary) {
  prometheus::Registry registry;
  auto& gauges = prometheus::BuildGauge().Name("g").Help("G").Register(registry);
  gauges.Add({{"v", "inf"}}).Set(std::numeric_limits<double>::infinity());
  gauges.Add({{"v", "tenth"}}).Set(0.1);
  auto& hist = prometheus::BuildHistogram().Name("h").Help("H").Register(registry);
  auto& h = hist.Add({}, prometheus::Histogram::BucketBoundaries{1, 2});
  // 1.5 lies above bound 1 and within 2, and 3 lies above both, so the cumulative counts are 0, 1
  // and 2 and the sum is 4.5. The text must hold exactly one "+Inf" bucket line.
  h.Observe(1.5);
  h.Observe(3);
  EXPECT_EQ(SerializeText(registry.Collect()),
            "# HELP g G\n"
            "# TYPE g gauge\n"
            "g{v=\"inf\"} +Inf\n"
            "g{v=\"tenth\"} 0.1\n"
            "# HELP h H\n"
            "# TYPE h histogram\n"
            "h_bucket{le=\"1\"} 0\n"
            "h_bucket{le=\"2\"} 1\n"
            "h_bucket{le=\"+Inf\"} 2\n"
            "h_sum 4.5\n"
            "h_count 2\n");
}

}  // namespace
}  // namespace taskweave::common::metrics
