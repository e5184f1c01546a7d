/*
 * Exercises WorkerManagerMetrics from the outside: tests feed it function events and cold start or
 * instance calls, then read the outcome back as scraped exposition text. Every test gets a fresh
 * fixture whose SetUp registers the metrics and starts an endpoint on a port the system picks.
 * Create and delete events are keyed by an etcd path, while the collect calls take a FunctionInfo,
 * so kKey and Info must describe the same function for the series to meet. Expected samples are
 * built by Series and searched for in the scraped body.
 */
#include "pkg/worker-manager/metrics/metrics.h"

#include <gtest/gtest.h>
#include <prometheus/registry.h>

#include "test/support/http/client.h"
#include "test/support/logging/log_capture.h"

namespace taskweave::worker_manager::metrics {
namespace {

namespace cm = common::metrics;

// Split at the slashes this key has 11 parts, counting the empty one before the leading slash; the
// Errors test uses keys with other counts. The business, tenant and function name here must agree
// with Info.
constexpr std::string_view kKey =
    "/zd/functions/business/vqk/tenant/tenant1/function/0-svc-fn/version/$latest";
// revisionId and created reappear in the expected samples as the revisionID and createTime labels.
constexpr std::string_view kValue =
    R"({"funcMetaData":{"revisionId":"rev1","created":"2026-12-15 00:00:00.000"}})";

class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lookup reads podIP_ when it is called, not when it is built, so a test can change the
    // address after SetUp.
    metrics_ = std::make_unique<WorkerManagerMetrics>(
        registry_, functions_,
        WorkerManagerMetrics::Options{[this](const char*) { return podIP_; }});
    // Port "0" asks the system for a free port, which keeps parallel runs from colliding; Port()
    // must then report the real one, since Scrape connects to it.
    config::MetricsConfig mc{"0", "/metrics"};
    ASSERT_TRUE(metrics_->RegisterComponents("127.0.0.1", mc));
    ASSERT_NE(metrics_->Port(), 0);
  }

  // A failed fetch marks the test as failed and yields an empty text. The failure matters for
  // checks that a series is absent, which an empty body would otherwise satisfy.
  std::string Scrape() {
    auto r = test::support::http::Fetch(metrics_->Port(), "GET", "/metrics");
    EXPECT_TRUE(r);
    return r ? r->body : std::string();
  }
  static FunctionInfo Info(std::string version) {
    FunctionInfo f;
    f.FunctionName = "0-svc-fn";
    f.TenantID = "tenant1";
    f.BusinessID = "vqk";
    f.Version = std::move(version);
    return f;
  }
  // Builds one whole sample line, with the labels in the order the endpoint prints them. The
  // closing newline pins the value: an expected "1" does not match a sample of "10".
  static std::string Series(std::string_view name, std::string_view created,
                            std::string_view revision, std::string_view version,
                            std::string_view value) {
    return std::string(name) + "{createTime=\"" + std::string(created) +
           "\",functionName=\"0-svc-fn\",functionVersion=\"" + std::string(version) +
           "\",revisionID=\"" + std::string(revision) +
           "\",serviceId=\"svc\",tenantId=\"tenant1\"} " + std::string(value) + "\n";
  }

  // The registries and podIP_ are declared before metrics_, so they are destroyed after the object
  // that was built with them.
  prometheus::Registry registry_;
  cm::FunctionRegistry functions_;
  std::string podIP_;
  std::unique_ptr<WorkerManagerMetrics> metrics_;
};

TEST_F(MetricsTest, ColdStartsOfAnUnknownFunctionCarryNA) {
  // No create event came first, so there is no creation time or revision to report and both labels
  // are expected as N/A.
  metrics_->CollectColdStartCount(Info("l.s.t"));
  metrics_->CollectColdStartTime(Info("l.s.t"));
  const std::string body = Scrape();
  // Help text, type line and sample are searched as one string, which also checks that they follow
  // each other directly.
  EXPECT_NE(body.find("# HELP zd_coldstart_count Number of cold start times of a function\n"
                      "# TYPE zd_coldstart_count counter\n" +
                      Series("zd_coldstart_count", "N/A", "N/A", "l.s.t", "1")),
            std::string::npos)
      << body;
  EXPECT_NE(body.find(Series("zd_coldstart_time", "N/A", "N/A", "l.s.t", "1")), std::string::npos)
      << body;
}

TEST_F(MetricsTest, InstanceGaugeFollowsTheFunctionEvents) {
  ASSERT_TRUE(metrics_->CreateFunctionMetrics(kKey, kValue));
  metrics_->CollectColdStartCount(Info("$latest"));
  // Two additions and one removal: 1 + 1 - 1 leaves the gauge at 1.
  metrics_->CalculateFuncInstance(Info("$latest"), kAddAnInstance);
  metrics_->CalculateFuncInstance(Info("$latest"), kAddAnInstance);
  metrics_->CalculateFuncInstance(Info("$latest"), kDeleteAnInstance);
  std::string body = Scrape();
  const std::string created = "2026-12-15 00:00:00.000";
  EXPECT_NE(body.find(Series("zd_request_instance", created, "rev1", "$latest", "1")),
            std::string::npos)
      << body;
  EXPECT_NE(body.find(Series("zd_coldstart_count", created, "rev1", "$latest", "1")),
            std::string::npos)
      << body;

  // Deleted: every series goes, and instance changes leave a series at 0.
  ASSERT_TRUE(metrics_->DeleteFunctionMetrics(kKey));
  body = Scrape();
  // The brace restricts the search to samples, so HELP or TYPE lines of the same family would not
  // count.
  EXPECT_EQ(body.find("zd_coldstart_count{"), std::string::npos) << body;
  metrics_->CalculateFuncInstance(Info("$latest"), kAddAnInstance);
  body = Scrape();
  // The series reappears at 0 despite the addition, and still carries the creation time and
  // revision of the deleted function.
  EXPECT_NE(body.find(Series("zd_request_instance", created, "rev1", "$latest", "0")),
            std::string::npos)
      << body;

  // Created again: the gauge starts from 0, so a delete brings it below.
  ASSERT_TRUE(metrics_->CreateFunctionMetrics(kKey, kValue));
  metrics_->CalculateFuncInstance(Info("$latest"), kDeleteAnInstance);
  body = Scrape();
  EXPECT_NE(body.find(Series("zd_request_instance", created, "rev1", "$latest", "-1")),
            std::string::npos)
      << body;

  // Capturing starts here, so messages from the earlier steps cannot affect the count of 1.
  test::support::logging::LogCapture logs;
  metrics_->CalculateFuncInstance(Info("$latest"), "other");
  EXPECT_EQ(logs.Count("0-svc-fn no event is added or deleted"), 1);
}

// Only the gauge's version label is normalised: for "00012" it shows "12", while the cold start
// counter keeps "00012" as given.
TEST_F(MetricsTest, InstanceGaugeVersionIsNormalised) {
  const std::string key =
      "/zd/functions/business/vqk/tenant/tenant1/function/0-svc-fn/version/00012";
  ASSERT_TRUE(metrics_->CreateFunctionMetrics(key, kValue));
  metrics_->CalculateFuncInstance(Info("00012"), kAddAnInstance);
  metrics_->CollectColdStartCount(Info("00012"));
  const std::string body = Scrape();
  const std::string created = "2026-12-15 00:00:00.000";
  EXPECT_NE(body.find(Series("zd_request_instance", created, "rev1", "12", "1")), std::string::npos)
      << body;
  EXPECT_NE(body.find(Series("zd_coldstart_count", created, "rev1", "00012", "1")),
            std::string::npos)
      << body;
  EXPECT_EQ(RegularVersion("l.s.t"), "$latest");
  EXPECT_EQ(RegularVersion("00012"), "12");
}

TEST_F(MetricsTest, Errors) {
  // These keys split into 9 and 12 parts, one too short and one too long, and both event kinds
  // must refuse them with the same text.
  for (std::string_view bad : {"/zd/functions/business/vqk/tenant/t/function/f",
                               "/zd/functions/business/vqk/tenant/t/function/f/version/1/x"}) {
    EXPECT_EQ(metrics_->CreateFunctionMetrics(bad, kValue).error().Text(),
              "incorrect etcdKey length");
    EXPECT_EQ(metrics_->DeleteFunctionMetrics(bad).error().Text(), "incorrect etcdKey length");
  }
  // The key is well formed, so this failure comes from the function being unknown rather than from
  // the key's length.
  EXPECT_FALSE(metrics_->DeleteFunctionMetrics(kKey));  // never created

  test::support::logging::LogCapture logs;
  EXPECT_EQ(metrics_->RegisterComponents("127.0.0.1", std::nullopt).error().Text(),
            "cannot get metric configurations");
  // With an empty address argument the IP comes from the lookup, so a text that is no IP must fail
  // the registration.
  podIP_ = "not-an-ip";
  EXPECT_EQ(metrics_->RegisterComponents("", config::MetricsConfig{"0", "/m"}).error().Text(),
            "cannot get the pod IP");
  EXPECT_EQ(logs.Count("failed to get the pod IP"), 1);
  // After the failed attempts the same object can still register, and Port() then leads to an
  // endpoint serving the new path.
  podIP_ = "127.0.0.1";
  ASSERT_TRUE(metrics_->RegisterComponents("", config::MetricsConfig{"0", "/m"}));
  auto r = test::support::http::Fetch(metrics_->Port(), "GET", "/m");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

}  // namespace
}  // namespace taskweave::worker_manager::metrics
