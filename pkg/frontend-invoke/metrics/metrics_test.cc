/*
 * Exercises RequestCounter end to end: requests are counted, the series are scraped over HTTP from
 * a real metrics server, and the exposed text is checked. The fixture gives each test its own
 * Prometheus and function registries, so counts do not leak between tests. One test follows a
 * function from registration to deletion, the other feeds bad input.
 */
#include "pkg/frontend-invoke/metrics/metrics.h"

#include <gtest/gtest.h>
#include <prometheus/registry.h>

#include "pkg/common/metrics/function_info.h"
#include "pkg/common/metrics/server.h"
#include "test/support/http/client.h"
#include "test/support/logging/log_capture.h"

namespace taskweave::frontend_invoke::metrics {
namespace {

namespace cm = common::metrics;

constexpr std::string_view kURN = "zd:cn:b1:tenant12345:function:0-svc-hello:1";
// Names the same tenant, function and version as kURN, so the entry created from this key is the
// one the URN lookup finds.
const std::string kMetaKey =
    "/zd/functions/business/b1/tenant/tenant12345/function/0-svc-hello/version/1";

class CounterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port "0" lets the system pick a free port, which Scrape reads back from the server.
    auto s = cm::MetricsServer::Start("127.0.0.1", "0", "/metrics",
                                      cm::MetricsServerOptions{registry, ""});
    ASSERT_TRUE(s) << s.error().Text();
    server = std::move(*s);
  }
  std::string Scrape() {
    auto r = test::support::http::Fetch(server->Port(), "GET", "/metrics");
    EXPECT_TRUE(r);
    return r ? r->body : "";
  }
  // The registry and functions are declared before the counter because its initializer uses them;
  // they are also destroyed after it.
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  cm::FunctionRegistry functions;
  RequestCounter counter{*registry, functions};
  std::unique_ptr<cm::MetricsServer> server;
};

TEST_F(CounterTest, SeriesPerOutcomeFromTheRegistryAndDeletedWithTheFunction) {
  ASSERT_TRUE(functions.CreateFunctionMetrics(
      kMetaKey, R"({"funcMetaData":{"revisionId":"rev1","created":"2024-01-01"}})"));
  counter.FunctionInvocationProcess(kURN, false);
  counter.FunctionInvocationProcess(kURN, false);
  counter.FunctionInvocationProcess(kURN, true);
  std::string text = Scrape();
  EXPECT_NE(text.find("# HELP zd_frontrequest_count A request counter in a Frontend"),
            std::string::npos);
  // Two successes and one failure give separate series with values 2 and 1.
  EXPECT_NE(
      text.find(
          R"(zd_frontrequest_count{createTime="2024-01-01",functionName="0-svc-hello",functionVersion="1",revisionID="rev1",serviceID="svc",successFlag="0",tenantID="tenant12345"} 2)"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find(R"(successFlag="1",tenantID="tenant12345"} 1)"), std::string::npos);

  test::support::logging::LogCapture logs;
  ASSERT_TRUE(counter.DeleteFunctionMetrics(kMetaKey));
  // The tenant is masked in the log: tenant12345 becomes ten****345.
  EXPECT_EQ(logs.Count("deleted metrics of function 0-svc-hello-ten****345-svc:1 successfully"), 1);
  EXPECT_EQ(Scrape().find("successFlag"), std::string::npos);
  EXPECT_EQ(functions.Size(), 0u);
  // Counted again without a registry entry: "N/A" times.
  counter.FunctionInvocationProcess(kURN, false);
  EXPECT_NE(Scrape().find(R"(createTime="N/A")"), std::string::npos);
  // The series just counted does not help: deletion looks in the function registry, whose entry is
  // already gone.
  EXPECT_FALSE(counter.DeleteFunctionMetrics(kMetaKey));  // unknown to the registry
}

TEST_F(CounterTest, BadURNCountsEmptyNamesAndBadUTF8CountsNothing) {
  test::support::logging::LogCapture logs;
  counter.FunctionInvocationProcess("not-a-urn", true);
  EXPECT_EQ(logs.Count("URN not-a-urn in wrong format: parsing an URN error"), 1);
  EXPECT_NE(Scrape().find(R"(functionName="",functionVersion="",revisionID="N/A")"),
            std::string::npos);
  // The byte FF can never start a UTF-8 sequence, so the label check drops the request before a
  // series is created.
  counter.FunctionInvocationProcess("zd:cn:b:t:function:0-svc-\xff:1", false);
  EXPECT_EQ(logs.Count("is not UTF-8"), 1);
  EXPECT_EQ(Scrape().find("svc-"), std::string::npos);
}

}  // namespace
}  // namespace taskweave::frontend_invoke::metrics
