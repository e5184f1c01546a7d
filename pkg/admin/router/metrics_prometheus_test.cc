// The invocations route against a real metrics store on 127.0.0.1 that scrapes, every second,
// a loopback exporter of "zd_request_count": the route answers the exported count. The query's
// resolution is one minute, aligned to whole minutes, so the first sample shows once a minute
// boundary has passed after the first scrape (up to a minute of waiting).
#include <gtest/gtest.h>
#include <prometheus/counter.h>
#include <prometheus/registry.h>

#include <chrono>
#include <thread>

#include "pkg/admin/fileutil/fileutil.h"
#include "pkg/admin/function/admin_under_test.h"
#include "pkg/admin/model/metrics.h"
#include "pkg/admin/router/metrics.h"
#include "pkg/admin/service/metrics/metrics.h"
#include "pkg/admin/service/repo/repo.h"
#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/metrics/server.h"
#include "test/support/adminbackends/adminbackends.h"
#include "test/support/promserver/promserver.h"

namespace taskweave::admin::router {
namespace {

namespace backends = test::support::adminbackends;

// Registers the metrics handlers alone, so the admin under test serves no other route's handler.
Handlers PrometheusRouteHandlers() {
  Handlers h;
  RegisterMetrics(h, function::TestServices());
  return h;
}

// Runs the whole path with real parts: counter, exporter, metrics store, then the signed request
// through the admin. Only the repository is a fake.
TEST(PrometheusRouteTest, TheInvocationsRouteAnswersTheExportedSamples) {
  const auto began = std::chrono::steady_clock::now();
  auto registry = std::make_shared<prometheus::Registry>();
  auto& family = prometheus::BuildCounter()
                     .Name("zd_request_count")
                     .Help("invocations of a function")
                     .Register(*registry);
  // The two series differ only in tenant and value, so the result tells the cases apart: 3 is
  // right, 7 is the other tenant's and 10 would be a sum over both.
  family.Add({{"tenantId", "T"}, {"functionName", "f1"}, {"createTime", "c1"}}).Increment(3);
  family.Add({{"tenantId", "U"}, {"functionName", "f1"}, {"createTime", "c1"}}).Increment(7);
  common::metrics::MetricsServerOptions exported;
  exported.registry = registry;
  // Port "0" lets the system pick a free port, which is read back through Port() to give the store
  // its scrape target.
  auto exporter =
      common::metrics::MetricsServer::Start("127.0.0.1", "0", "/metrics", std::move(exported));
  ASSERT_TRUE(exporter) << exporter.error().Text();
  auto prom = test::support::promserver::PrometheusServer::Start(
      {.target = "127.0.0.1:" + std::to_string((*exporter)->Port())});
  ASSERT_TRUE(prom) << prom.error().Text();

  auto repo = backends::Backend::Start();
  ASSERT_TRUE(repo) << repo.error().Text();
  // The fake reply's creation time "c1" equals the createTime label of the series above; the route
  // reads it from the repository, as the request body carries only the name.
  const std::string kPromRepo = backends::kRepositoryBase;
  (*repo)->SetReply("GET", kPromRepo + "/functions/f1",
                    {200, backends::RepositoryResult(R"({"revisionId":"r7","created":"c1"})"), {}});
  common::httpclient::Config hc;
  // The clients replaced here and below are kept, to be put back at the end of the test.
  auto previousRepo = service::repo::SetForTest(std::make_shared<service::repo::functionRepo>(
      common::httpclient::New(hc), (*repo)->URL() + kPromRepo, fileutil::ProcessStreams()));
  auto previousMetrics = service::metrics::SetForTest(std::make_shared<service::metrics::prom>(
      common::httpclient::New(hc), (*prom)->Address() + "/api/v1"));
  function::AdminUnderTest admin{PrometheusRouteHandlers()};
  ASSERT_TRUE(admin.Up());

  model::MetricsQueryResponse answer;
  // Twice the minute that the first sample may take, which leaves room for slow starts and
  // scrapes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    auto rsp = admin.Send("a", "POST", "/serverless/v1/metrics/invocations/search", "",
                          R"({"name":"f1"})", {{"Content-Type", "application/json"}});
    ASSERT_TRUE(rsp);
    // Until a sample exists the route still answers 200, with no list, so the loop waits only for
    // the list and any other status fails the test at once.
    ASSERT_EQ(rsp->status, 200) << rsp->body;
    auto decoded = common::jsoncodec::Unmarshal<model::MetricsQueryResponse>(rsp->body);
    ASSERT_TRUE(decoded) << rsp->body;
    answer = std::move(*decoded);
    if (answer.Invocations) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // Tells a timeout apart from a wrong value, and guards the dereference below.
  ASSERT_TRUE(answer.Invocations) << "no sample within 120 s";
  // The newest point is taken, as the list may hold more than one when a poll spans several
  // minutes.
  const auto& last = answer.Invocations->back();
  EXPECT_EQ(last.Value.size(), 2u);
  EXPECT_EQ(last.Value[1], 3);  // the caller's tenant only
  // A point is a pair of time and value, and Name repeats the time.
  EXPECT_EQ(last.Name, last.Value[0]);
  // The time is in seconds on a whole minute: 120 would pass, 125 would leave 5.
  EXPECT_EQ(static_cast<long long>(last.Name) % 60, 0);  // one-minute resolution
  // This route queries the invocation count alone, so the other three lists must come back unset.
  EXPECT_FALSE(answer.DurationSum);
  EXPECT_FALSE(answer.Failure);
  EXPECT_FALSE(answer.Instance);
  service::repo::SetForTest(previousRepo);
  service::metrics::SetForTest(previousMetrics);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - began);
  std::printf("metrics store test took %.1f s\n", took.count() / 1000.0);
}

}  // namespace
}  // namespace taskweave::admin::router
