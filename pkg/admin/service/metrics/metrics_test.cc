// The metrics store client: the query texts (labels, range, offset, escaping), how the first
// series' samples are read, and its failures against the fake metrics store.
#include "pkg/admin/service/metrics/metrics.h"

#include <gtest/gtest.h>

#include <cmath>

#include "pkg/common/jsoncodec/writer.h"
#include "test/support/adminbackends/prometheus.h"

namespace taskweave::admin::service::metrics {
namespace {

namespace backends = test::support::adminbackends;
namespace hc = common::httpclient;

// Revision and creation time are both filled in whatever the version is, so the expected texts
// prove which of them the builder picked.
model::MetricsQueryRequest MetricsRequest(std::string type, std::string version = "") {
  model::MetricsQueryRequest r;
  r.Head = {"t1", "vqk", "", "trace-1"};
  r.Name = "f1";
  r.Version = std::move(version);
  r.RevisionID = "r7";
  r.CreatedTime = "2026-12-01 10:00:00.000";
  r.Type = std::move(type);
  return r;
}

TEST(BuildMetricsQueryTest, QueryTexts) {
  struct Case {
    std::string name;
    model::MetricsQueryRequest r;
    std::string want;
  };
  auto ranged = MetricsRequest("invoke_duration");
  // Non-zero range and interval must pass through unchanged; 10080 minutes are seven days.
  ranged.Duration = 10080;
  ranged.Interval = 60;
  ranged.Offset = 30;
  auto failed = MetricsRequest("invoke_count", "2");
  failed.Extra["successflag"] = "1";
  auto quoted = MetricsRequest("instance_num");
  quoted.Name = "a\"b\\c\nd";
  // Unescaped, this tenant would close its own label value and the matcher braces after the letter
  // t.
  quoted.Head.TenantID = "t\"}";
  const Case cases[] = {
      {"a version: its revision", MetricsRequest("invoke_count", "2"),
       R"(sum(zd_request_count{tenantId="t1",functionName="f1",functionVersion="2",)"
       R"(revisionID="r7"})by(tenantId,functionName,functionVersion,revisionID)[10m:1m])"},
      {"no version: the creation time", MetricsRequest("invoke_count"),
       R"(sum(zd_request_count{tenantId="t1",functionName="f1",)"
       R"(createTime="2026-12-01 10:00:00.000"})by(tenantId,functionName,createTime)[10m:1m])"},
      {"range, resolution and offset", ranged,
       R"(sum(zd_request_duration{tenantId="t1",functionName="f1",)"
       R"(createTime="2026-12-01 10:00:00.000"})by(tenantId,functionName,createTime))"
       R"([10080m:60m] offset 30m)"},
      {"the failure matcher last", failed,
       R"(sum(zd_request_count{tenantId="t1",functionName="f1",functionVersion="2",)"
       R"(revisionID="r7",successflag="1"})by(tenantId,functionName,functionVersion,)"
       R"(revisionID,successflag)[10m:1m])"},
      {"escaped values", quoted,
       R"(sum(zd_request_instance{tenantId="t\"}",functionName="a\"b\\c\nd",)"
       R"(createTime="2026-12-01 10:00:00.000"})by(tenantId,functionName,createTime)[10m:1m])"},
  };
  // Each case is copied because buildMetricsQuery takes a mutable request and writes its defaults
  // there.
  for (auto c : cases) {
    auto q = buildMetricsQuery(c.r);
    ASSERT_TRUE(q) << c.name;
    EXPECT_EQ(*q, c.want) << c.name;
  }
  auto r = MetricsRequest("invoke_count");
  ASSERT_TRUE(buildMetricsQuery(r));
  EXPECT_EQ(r.Duration, 10u);  // the defaults stay in the request
  EXPECT_EQ(r.Interval, 1u);
  auto unknown = MetricsRequest("cpu");
  auto q = buildMetricsQuery(unknown);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Text(), "unknown metrics type: cpu");
}

TEST(ParseQueryResultTest, FirstSeriesOnlyAndEverySampleKind) {
  // The second series, with the value 99, is there to be ignored: only the seven samples of the
  // first may come back.
  const std::string body = backends::PromMatrix({
      {{1700000000, "1"},
       {1700000060.5, "abc"},
       {1700000120, "NaN"},
       {1700000180, "+Inf"},
       {1700000240, "-Inf"},
       {1700000300, "1e999"},
       {1700000360, "2.5e-3"}},
      {{1700000000, "99"}},
  });
  auto got = parseQueryResult(body);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(*got);
  ASSERT_EQ((*got)->size(), 7u);
  // Each sample carries its time twice, as the name and as the first value. NaN and the infinities
  // are written as null, while the unreadable "abc" shows as 0.
  EXPECT_EQ(common::jsoncodec::Marshal(**got),
            R"([{"name":1700000000,"value":[1700000000,1]},)"
            R"({"name":1700000060.5,"value":[1700000060.5,0]},)"
            R"({"name":1700000120,"value":[1700000120,null]},)"
            R"({"name":1700000180,"value":[1700000180,null]},)"
            R"({"name":1700000240,"value":[1700000240,null]},)"
            R"({"name":1700000300,"value":[1700000300,null]},)"
            R"({"name":1700000360,"value":[1700000360,0.0025]}])");
  // The JSON above cannot tell an infinity from NaN, so the overflowed "1e999" is checked on the
  // number itself.
  EXPECT_TRUE(std::isinf((**got)[5].Value[1]));

  // Only the first and last entries are well formed; those between have one part, three parts, a
  // quoted time and an unquoted value.
  const std::string odd =
      R"({"data":{"result":[{"values":[[1,"1"],[2],[3,"3",4],["4","4"],[5,5],[6,"6"]]}]}})";
  got = parseQueryResult(odd);
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got);
  ASSERT_EQ((*got)->size(), 2u);  // the malformed entries are skipped
  EXPECT_EQ((**got)[1].Name, 6);

  // An answer without series is a success holding a null list, whereas the truncated body below is
  // an error.
  got = parseQueryResult(backends::PromMatrix({}));
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);  // no series: null
  EXPECT_FALSE(parseQueryResult("{"));
}

TEST(PromClientTest, SendsOneInstantQueryAndMapsFailures) {
  auto p = backends::FakePrometheus::Start();
  ASSERT_TRUE(p) << p.error().Text();
  hc::Config cfg;
  prom client(hc::New(cfg), (*p)->BaseURL());
  // One request serves all calls in this test; the first Query fills in its defaults and later
  // ones find them set.
  auto r = MetricsRequest("invoke_count", "2");
  (*p)->Answer({200, backends::PromMatrix({{{10, "3"}}}), {}});
  auto got = client.Query(r);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(*got);
  EXPECT_EQ((**got)[0].Value, (std::vector<double>{10, 3}));
  auto seen = (*p)->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, std::string(backends::kPrometheusPrefix) + "/query");
  EXPECT_EQ(seen[0].params.size(), 1u);
  // Building the text again gives the same result, since defaults already written to the request
  // are not applied twice.
  EXPECT_EQ(seen[0].params["query"], *buildMetricsQuery(r));
  EXPECT_EQ(seen[0].body, "");

  struct Case {
    std::string name;
    backends::Reply reply;
    std::string want;
  };
  // The second case names no text because its message comes from the JSON decoder; only the error
  // code is fixed.
  const Case cases[] = {
      {"a refusal", {400, R"({"status":"error"})", {}}, "response code error"},
      {"not the store's JSON", {200, "<html>", {}}, ""},
  };
  for (const auto& c : cases) {
    (*p)->Answer(c.reply);
    got = client.Query(r);
    // A reply that arrives can still fail: the first case stops at the status check, the second at
    // the decoding of the body.
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Code().value_or(0), 130500) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(got.error().Text(), c.want) << c.name;
    }
  }
  // This client is expected to get no reply at all, which covers the branch where Do itself fails;
  // it must give the same code as a bad reply.
  prom unreachable(hc::New(cfg), "");
  got = unreachable.Query(r);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Code().value_or(0), 130500);
}

}  // namespace
}  // namespace taskweave::admin::service::metrics
