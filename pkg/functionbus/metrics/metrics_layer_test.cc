#include "pkg/functionbus/metrics/metrics_layer.h"

#include <gtest/gtest.h>
#include <prometheus/counter.h>
#include <prometheus/registry.h>

#include <map>
#include <string>

#include "pkg/common/metrics/function_info.h"
#include "pkg/common/metrics/server.h"
#include "pkg/functionbus/metrics/metrics.h"
#include "test/support/http/client.h"
#include "test/support/logging/log_capture.h"
#include "test/support/memory/alloc_probe.h"

namespace taskweave::functionbus::metrics {
namespace {

namespace shared = taskweave::common::metrics;
namespace http = taskweave::test::support::http;

const char* kKey = "/zd/functions/business/b1/tenant/tenant12345/function/0-svc-f/version/2";

// The process layer registers in the shared registry, serves it, and deletes exactly the series
// of a function that the label registry knows.
TEST(ProcessMetricsLayer, RegistersServesAndDeletesSeriesOfTheSharedRegistry) {
  test::support::logging::LogCapture logs;
  auto layer = ProcessMetricsLayer();
  ASSERT_TRUE(layer->RegisterCounter("layer_test_total", "help text", {"functionName", "flag"}));
  Status dup = layer->RegisterCounter("layer_test_total", "help text", {"functionName", "flag"});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Text(),
            "duplicate metrics collector registration attempted: layer_test_total");

  auto& family = prometheus::BuildCounter()
                     .Name("layer_test_total")
                     .Help("help text")
                     .Register(*shared::DefaultRegistry());
  family.Add({{"functionName", "f"}, {"flag", "1"}}).Increment(3);
  family.Add({{"functionName", "g"}, {"flag", "1"}}).Increment();

  uint16_t port = http::FreePort();
  layer->ServeMetrics("127.0.0.1", std::to_string(port), "/m");
  auto before = http::Fetch(port, "GET", "/m");
  ASSERT_TRUE(before) << before.error().Text();
  EXPECT_NE(before->body.find(R"(layer_test_total{flag="1",functionName="f"} 3)"),
            std::string::npos)
      << before->body;

  // Added to through the layer: the series of those values, made at 0 when new; an unknown
  // family or a wrong number of values adds nothing.
  layer->AddToCounter("layer_test_total", {"g", "1"}, 2);
  layer->AddToCounter("layer_test_total", {"h", "0"}, 1);
  layer->AddToCounter("layer_test_total", {"h"}, 1);
  layer->AddToCounter("no_such_family", {"h", "0"}, 1);
  auto added = http::Fetch(port, "GET", "/m");
  ASSERT_TRUE(added) << added.error().Text();
  EXPECT_NE(added->body.find(R"(layer_test_total{flag="1",functionName="g"} 3)"), std::string::npos)
      << added->body;
  EXPECT_NE(added->body.find(R"(layer_test_total{flag="0",functionName="h"} 1)"), std::string::npos)
      << added->body;

  layer->DeleteSeries("layer_test_total", {"f", "1"});
  layer->DeleteSeries("layer_test_total", {"missing", "0"});  // no such series: no error
  layer->DeleteSeries("no_such_family", {"f", "1"});
  auto after = http::Fetch(port, "GET", "/m");
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(after->body.find(R"(functionName="f")"), std::string::npos) << after->body;
  EXPECT_NE(after->body.find(R"(functionName="g")"), std::string::npos) << after->body;

  // A port in use is reported on standard output, not fatal.
  http::PortHolder taken;
  testing::internal::CaptureStdout();
  layer->ServeMetrics("127.0.0.1", std::to_string(taken.Port()), "/m");
  EXPECT_EQ(
      testing::internal::GetCapturedStdout().rfind("metrics client initialization error: ", 0), 0u);
}

TEST(ProcessMetricsLayer, FetchesAndRemovesLabelRegistryEntries) {
  test::support::logging::LogCapture logs;
  auto layer = ProcessMetricsLayer();
  EXPECT_FALSE(layer->FetchFunctionInfo(kKey));
  ASSERT_TRUE(shared::CreateFunctionMetrics(
      kKey, R"({"funcMetaData":{"revisionId":"r1","created":"c1"}})"));
  auto fetched = layer->FetchFunctionInfo(kKey);
  ASSERT_TRUE(fetched) << fetched.error().Text();
  EXPECT_EQ(fetched->RegistryKey, "0-svc-f-tenant12345-2");
  EXPECT_EQ(fetched->Info.FunctionName, "0-svc-f");
  EXPECT_EQ(fetched->Info.ServiceID, "svc");
  EXPECT_EQ(fetched->Info.RevisionID, "r1");
  EXPECT_EQ(fetched->Info.CreateTime, "c1");
  layer->RemoveFunctionInfo(fetched->RegistryKey);
  EXPECT_FALSE(layer->FetchFunctionInfo(kKey));
}

// The value of the zd_request_count series with these function name and success flag, or -1.
double CountOf(std::string_view function, std::string_view revision, std::string_view flag) {
  for (const auto& family : shared::DefaultRegistry()->Collect()) {
    if (family.name != "zd_request_count") continue;
    for (const auto& m : family.metric) {
      std::map<std::string, std::string> labels;
      for (const auto& l : m.label) labels[l.name] = l.value;
      if (labels["functionName"] == function && labels["revisionID"] == revision &&
          labels["successflag"] == flag) {
        return m.counter.value;
      }
    }
  }
  return -1;
}

// Counting an invocation of a known function reuses its series: no allocation after the first
// count of each outcome; a new label record counts under the new labels, and a deleted
// function's series starts again at the next count.
TEST(ProcessMetricsLayer, BusCountsReuseTheSeriesWithoutAllocating) {
  test::support::logging::LogCapture logs;
  common::BusContextOptions o;
  o.env = common::Environment{"10.0.0.1", "10.0.0.2", "node", "n1"};
  common::BusContext ctx(std::move(o));
  BusMetrics m{ProcessMetricsLayer()};
  ASSERT_TRUE(m.RegisterComponents("127.0.0.1", "", false, ctx));
  const char* key = "/zd/functions/business/b1/tenant/tenant12345/function/0-svc-count/version/3";
  ASSERT_TRUE(
      shared::CreateFunctionMetrics(key, R"({"funcMetaData":{"revisionId":"r1","created":"c1"}})"));
  const std::string funcKey = "tenant12345/0-svc-count/3";
  m.CountRequest(funcKey, false);
  m.CountRequest(funcKey, true);
  namespace memory = test::support::memory;
  const auto before = memory::ThreadAllocations();
  for (int i = 0; i < 100; ++i) m.CountRequest(funcKey, i % 4 == 0);
  EXPECT_EQ(memory::ThreadAllocations() - before, 0u);
  EXPECT_EQ(CountOf("0-svc-count", "r1", "0"), 76);
  EXPECT_EQ(CountOf("0-svc-count", "r1", "1"), 26);

  ASSERT_TRUE(
      shared::CreateFunctionMetrics(key, R"({"funcMetaData":{"revisionId":"r2","created":"c2"}})"));
  m.CountRequest(funcKey, false);
  EXPECT_EQ(CountOf("0-svc-count", "r2", "0"), 1);
  EXPECT_EQ(CountOf("0-svc-count", "r1", "0"), 76);

  m.DeleteFunctionMetrics(key);
  EXPECT_EQ(CountOf("0-svc-count", "r2", "0"), -1);
  ASSERT_TRUE(
      shared::CreateFunctionMetrics(key, R"({"funcMetaData":{"revisionId":"r2","created":"c2"}})"));
  m.CountRequest(funcKey, false);
  EXPECT_EQ(CountOf("0-svc-count", "r2", "0"), 1);
}

}  // namespace
}  // namespace taskweave::functionbus::metrics
