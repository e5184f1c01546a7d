// The six metrics routes through the running admin with signed requests, against a fake
// repository and a fake metrics store: which queries each route sends in which order, the
// lists it leaves null, the refused bodies, and where a failure stops the route.
#include "pkg/admin/router/metrics.h"

#include <gtest/gtest.h>

#include "pkg/admin/fileutil/fileutil.h"
#include "pkg/admin/function/admin_under_test.h"
#include "pkg/admin/service/metrics/metrics.h"
#include "pkg/admin/service/repo/repo.h"
#include "test/support/adminbackends/adminbackends.h"
#include "test/support/adminbackends/prometheus.h"

namespace taskweave::admin::router {
namespace {

namespace backends = test::support::adminbackends;

const std::string kMetricsRepo = backends::kRepositoryBase;
const std::string kMetricsRoutes = "/serverless/v1/metrics";

// The map holds the metrics group alone, made over the shared test services.
Handlers MetricsHandlers() {
  Handlers h;
  RegisterMetrics(h, function::TestServices());
  return h;
}

// The fixture swaps the process-wide repository and metrics clients for ones that point at two
// local fakes, then starts the admin. Requests run through the routing and the client code, and
// just the far ends are scripted.
class MetricsRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = backends::Backend::Start();
    ASSERT_TRUE(b) << b.error().Text();
    repo = std::move(*b);
    auto p = backends::FakePrometheus::Start();
    ASSERT_TRUE(p) << p.error().Text();
    store = std::move(*p);
    common::httpclient::Config hc;
    // SetForTest hands back the client it replaces, which is kept for TearDown. The fake must be
    // running first, because its URL goes into the new client.
    previousRepo = service::repo::SetForTest(std::make_shared<service::repo::functionRepo>(
        common::httpclient::New(hc), repo->URL() + kMetricsRepo, fileutil::ProcessStreams()));
    previousMetrics = service::metrics::SetForTest(
        std::make_shared<service::metrics::prom>(common::httpclient::New(hc), store->BaseURL()));
    // The default function lookup. Its "c1" is the createTime that the queries of a request
    // without a version must carry.
    repo->SetReply("GET", kMetricsRepo + "/functions/f1",
                   {200, backends::RepositoryResult(R"({"revisionId":"r7","created":"c1"})"), {}});
    // One series with one point, the text "2" at time 60. The routes answer it as
    // {"name":60,"value":[60,2]}, with the value turned into a number.
    store->Answer({200, backends::PromMatrix({{{60, "2"}}}), {}});
    // The admin comes up last, so no request can meet the clients that were there before.
    ASSERT_TRUE(admin.Up());
  }
  void TearDown() override {
    // Both clients are shared by the whole process. Left in place, they would make a later test
    // call fakes that no longer run.
    service::repo::SetForTest(previousRepo);
    service::metrics::SetForTest(previousMetrics);
  }
  // The route is the part after the metrics prefix, and the empty argument is the query string.
  Result<test::support::http::Reply> Post(const std::string& route, const std::string& body) {
    return admin.Send("a", "POST", kMetricsRoutes + route, "", body,
                      {{"Content-Type", "application/json"}});
  }
  // The metric of each query sent, "failure" for the failed-invocation count.
  std::vector<std::string> Kinds() {
    std::vector<std::string> out;
    for (const auto& q : store->Queries()) {
      // The label is tested before the metric name, so a query that carries it is reported as
      // "failure" whatever metric it sums.
      if (q.find("successflag=\"1\"") != std::string::npos) {
        out.push_back("failure");
      } else {
        const std::size_t open = q.find('{');
        // Skips the four characters of "sum(" and stops at the brace. For sum(zd_request_count{
        // the brace is at 20, so 16 characters from position 4 give zd_request_count.
        out.push_back(q.substr(4, open - 4));
      }
    }
    return out;
  }
  std::unique_ptr<backends::Backend> repo;
  std::unique_ptr<backends::FakePrometheus> store;
  std::shared_ptr<service::repo::Interface> previousRepo;
  std::shared_ptr<service::metrics::Interface> previousMetrics;
  // Declared last, so it is destroyed first, while the fakes still exist.
  function::AdminUnderTest admin{MetricsHandlers()};
};

// Runs the six routes one after the other against the same one-point store. A list that a route
// does not query must come back as null, not as an empty list.
TEST_F(MetricsRouteTest, EachRouteQueriesItsMetricsInOrderAndLeavesTheOthersNull) {
  const std::string sample = R"([{"name":60,"value":[60,2]}])";
  struct Case {
    std::string route;
    std::vector<std::string> kinds;
    std::string body;
  };
  // The kinds stand in sending order, which is not the order of the answer's fields: /all/search
  // asks for the instances first and answers them last.
  const Case cases[] = {
      {"/all/search",
       {"zd_request_instance", "zd_request_duration", "zd_request_count", "failure"},
       "{\"invocations\":" + sample + ",\"durationSum\":" + sample + ",\"failure\":" + sample +
           ",\"instance\":" + sample + "}"},
      {"/invocations/search",
       {"zd_request_count"},
       "{\"invocations\":" + sample + R"(,"durationSum":null,"failure":null,"instance":null})"},
      {"/duration/search",
       {"zd_request_count", "zd_request_duration"},
       "{\"invocations\":" + sample + ",\"durationSum\":" + sample +
           R"(,"failure":null,"instance":null})"},
      {"/success/search",
       {"zd_request_count", "failure"},
       "{\"invocations\":" + sample + ",\"durationSum\":null,\"failure\":" + sample +
           R"(,"instance":null})"},
      {"/failure/search",
       {"failure"},
       R"({"invocations":null,"durationSum":null,"failure":)" + sample + R"(,"instance":null})"},
      {"/instance/search",
       {"zd_request_instance"},
       R"({"invocations":null,"durationSum":null,"failure":null,"instance":)" + sample + "}"},
  };
  for (const auto& c : cases) {
    // Forgets the requests seen so far, so that the lookup count below covers this route alone.
    // The scripted reply stays, since the lookup must still succeed.
    repo->Clear();
    // The store is not cleared between routes, so its list keeps growing and this size marks where
    // the route's own queries begin.
    auto before = store->Queries().size();
    auto rsp = Post(c.route, R"({"name":"f1"})");
    ASSERT_TRUE(rsp) << c.route;
    EXPECT_EQ(rsp->status, 200) << c.route << ": " << rsp->body;
    EXPECT_EQ(rsp->body, c.body) << c.route;
    auto kinds = Kinds();
    // Drops the queries of the earlier routes. After /all/search the mark is 4, so
    // /invocations/search is left with its single entry.
    kinds.erase(kinds.begin(), kinds.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(kinds, c.kinds) << c.route;
    EXPECT_EQ(repo->RequestCount(), 1u) << c.route;  // one function lookup per request
  }
  // Every query of the request carries the tenant, the function and its creation time.
  for (const auto& q : store->Queries()) {
    // The expected text stops before the closing brace, which leaves room for further labels such
    // as the failure count's.
    EXPECT_NE(q.find(R"({tenantId="T",functionName="f1",createTime="c1")"), std::string::npos) << q;
  }
}

// With a version in the body, the query selects by version and revision instead of by creation
// time.
TEST_F(MetricsRouteTest, AVersionIsLookedUpAndQueriedWithItsRevision) {
  // Replaces the fixture's "r7", so the "r9" in the query can come from nothing but this lookup.
  repo->SetReply("GET", kMetricsRepo + "/functions/f1",
                 {200, backends::RepositoryResult(R"({"revisionId":"r9","created":"c1"})"), {}});
  auto rsp = Post("/invocations/search", R"({"name":"f1","version":"2","offset":30})");
  ASSERT_TRUE(rsp);
  EXPECT_EQ(rsp->status, 200) << rsp->body;
  auto seen = repo->Requests();
  ASSERT_EQ(seen.size(), 1u);
  // The body's version reaches the repository as the lookup's qualifier.
  EXPECT_EQ(seen[0].query, "qualifier=2");
  ASSERT_EQ(store->Queries().size(), 1u);
  // The body gives the offset alone, so 30 becomes "offset 30m" while the range 10m and the step
  // 1m are the defaults.
  EXPECT_EQ(store->Queries()[0],
            R"(sum(zd_request_count{tenantId="T",functionName="f1",functionVersion="2",)"
            R"(revisionID="r9"})by(tenantId,functionName,functionVersion,revisionID))"
            R"([10m:1m] offset 30m)");
}

TEST_F(MetricsRouteTest, RefusesBodiesOutOfRange) {
  struct Case {
    std::string body;
    int status;
  };
  // The bad ranges lie one past a limit (10081 and 61) or below zero, and the last row sits
  // exactly on the limits of 10080, 60 and 10080 minutes and must pass.
  const Case cases[] = {
      {"", 400},
      {"[]", 400},
      {R"({"name":"f1","duration":10081})", 400},
      {R"({"name":"f1","interval":61})", 400},
      {R"({"name":"f1","offset":10081})", 400},
      {R"({"name":"f1","duration":-1})", 400},
      {R"({"name":"f1","duration":"5"})", 400},
      {R"({"name":"f1","duration":10080,"interval":60,"offset":10080})", 200},
  };
  for (const auto& c : cases) {
    auto rsp = Post("/instance/search", c.body);
    ASSERT_TRUE(rsp) << c.body;
    EXPECT_EQ(rsp->status, c.status) << c.body;
    // A refused body is answered with the bare status, without the code and message of other
    // errors.
    if (c.status == 400) {
      EXPECT_EQ(rsp->body, "") << c.body;
    }
  }
  // Just the last case may reach the store, so one query in total shows that the refused ones sent
  // none.
  ASSERT_EQ(store->Queries().size(), 1u);
  EXPECT_NE(store->Queries()[0].find("[10080m:60m] offset 10080m"), std::string::npos);
}

// Breaks the route at three places in turn: the function lookup, the first query and the missing
// metrics client.
TEST_F(MetricsRouteTest, AFailureStopsTheRoute) {
  // The function lookup fails: its error is answered and nothing is queried.
  repo->SetReply("GET", kMetricsRepo + "/functions/f1",
                 {500, R"({"code":4115,"message":"function not found"})", {}});
  auto rsp = Post("/all/search", R"({"name":"f1"})");
  ASSERT_TRUE(rsp);
  EXPECT_EQ(rsp->status, 500);
  // The repository's code and text come back unchanged here, unlike the store's failure below.
  EXPECT_EQ(rsp->body, R"({"code":4115,"message":"function not found"})");
  EXPECT_TRUE(store->Queries().empty());

  // The first query fails: no other query is sent.
  repo->SetReply("GET", kMetricsRepo + "/functions/f1",
                 {200, backends::RepositoryResult(R"({"revisionId":"r7","created":"c1"})"), {}});
  // From here on the store answers 503, while the lookup works again.
  store->Answer({503, "unavailable", {}});
  rsp = Post("/all/search", R"({"name":"f1"})");
  ASSERT_TRUE(rsp);
  EXPECT_EQ(rsp->status, 500);
  EXPECT_EQ(rsp->body, R"({"code":130500,"message":"internal system error"})");
  // /all/search has four queries to send. The lookup failure above sent none, so this list shows
  // the second request alone, stopped after its first query.
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"zd_request_instance"}));

  // No metrics store configured.
  service::metrics::SetForTest(nullptr);
  // The lookup would still succeed, so what fails is the absent client. TearDown puts the earlier
  // one back.
  rsp = Post("/all/search", R"({"name":"f1"})");
  ASSERT_TRUE(rsp);
  EXPECT_EQ(rsp->status, 500);
  EXPECT_EQ(rsp->body, R"({"code":130500,"message":"internal system error"})");
}

}  // namespace
}  // namespace taskweave::admin::router
