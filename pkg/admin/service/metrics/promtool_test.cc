// Every kind of query text the metrics client builds is valid for the metrics store's own
// checker: each metric, with and without a version, with the failure matcher, ranges, offsets
// and label values that need escaping.
#include <gtest/gtest.h>

#include "pkg/admin/service/metrics/metrics.h"
#include "test/support/promserver/promserver.h"

namespace taskweave::admin::service::metrics {
namespace {

TEST(PromtoolTest, AcceptsEveryGeneratedExpression) {
  std::vector<std::string> expressions;
  const std::string names[] = {"f1", "0-svc-fn", "a\"b", "back\\slash", "line\nfeed", "`{}`,=~"};
  for (const char* type : {"invoke_count", "invoke_duration", "instance_num"}) {
    for (const auto& name : names) {
      for (const char* version : {"", "$latest", "2"}) {
        for (bool failure : {false, true}) {
          model::MetricsQueryRequest r;
          r.Head = {"t\"1", "vqk", "", "trace"};
          r.Name = name;
          r.Version = version;
          r.RevisionID = "r\\7";
          r.CreatedTime = "2026-12-01 10:00:00.000";
          r.Type = type;
          r.Duration = failure ? 10080 : 0;
          r.Interval = failure ? 60 : 0;
          r.Offset = failure ? 30 : 0;
          if (failure) r.Extra["successflag"] = "1";
          auto q = buildMetricsQuery(r);
          ASSERT_TRUE(q) << q.error().Text();
          expressions.push_back(*q);
        }
      }
    }
  }
  auto st = test::support::promserver::CheckRuleExpressions(expressions);
  EXPECT_TRUE(st) << st.error().Text();
  // The checker itself refuses an unescaped quote.
  EXPECT_FALSE(test::support::promserver::CheckRuleExpressions(
      {R"(sum(zd_request_count{functionName="a"b"})by(functionName)[10m:1m])"}));
}

}  // namespace
}  // namespace taskweave::admin::service::metrics
