// The log store client against the fake log store: the exact range request, the query texts
// (quoting included), the defaults, how lines are split, sorted and paged, and its failures.
#include "pkg/admin/service/logger/logger.h"

#include <gtest/gtest.h>

#include "pkg/common/jsoncodec/writer.h"
#include "test/support/adminbackends/loki.h"

namespace taskweave::admin::service::logger {
namespace {

namespace backends = test::support::adminbackends;
namespace hc = common::httpclient;

constexpr std::int64_t kLokiSecond = 1000LL * 1000 * 1000;
// The fixed clock given to the client under test, so default ranges come out as exact numbers.
constexpr std::int64_t kLokiNow = 1765000000LL * kLokiSecond;

model::LogSearchRequest LogSearch(std::string tenant = "t1") {
  model::LogSearchRequest r;
  // The last value is the request's own trace id, which the query tests use to show that searching
  // for it adds no filter.
  r.Head = {std::move(tenant), "vqk", "", "trace-own"};
  return r;
}

std::map<std::string, std::string> StreamLabels(const std::string& job, const std::string& file) {
  // The two labels that the queries select on: job tells the log kind, filename is matched by the
  // regular expression.
  return {{"job", job}, {"filename", file}};
}

class LokiTest : public ::testing::Test {
 protected:
  // The store must run before the client is made, as the client needs its base URL. A failed
  // assertion here keeps the test body from running.
  void SetUp() override {
    auto l = backends::FakeLoki::Start();
    ASSERT_TRUE(l) << l.error().Text();
    store = std::move(*l);
    hc::Config cfg;
    client = std::make_unique<loki>(hc::New(cfg), store->BaseURL(), [] { return kLokiNow; });
  }
  // A structured line of the tenant's function version.
  void Structured(const std::string& fn, const std::string& tenant, std::int64_t at,
                  const std::string& message) {
    // The file name fits the pattern for version "latest" and the line has nine fields. The tenant
    // stands in the line itself, because the tenant filter looks at the line's text and not at a
    // label.
    store->Push({StreamLabels("posix-log", "/home/zd/log/pod1_" + fn + "_latest.log"), at,
                 "2026-12-01 10:00:00|pod1|" + fn + "|latest|trace9|runtime9|" + tenant + "|INFO|" +
                     message});
  }
  // Declared before the client, so the client is destroyed first and the store outlives it.
  std::unique_ptr<backends::FakeLoki> store;
  std::unique_ptr<loki> client;
};

TEST_F(LokiTest, SendsTheRangeRequestWithSortedParametersAndTheSameTextAsBody) {
  auto r = LogSearch();
  r.FunctionName = "f1";
  r.FunctionVersion = "$latest";
  r.StartTime = kLokiNow - 1000 * kLokiSecond;
  r.EndTime = kLokiNow;
  ASSERT_TRUE(client->SearchLog(r));
  auto seen = store->Queries();
  ASSERT_EQ(seen.size(), 1u);
  const std::string query =
      "query=%7Bjob%3D%60posix-log%60%2C+filename%3D~%60.%2A%2F.%2A_f1_latest.log%60%7D%7C%3D%60"
      "t1%60";
  // The keys stand in alphabetical order, and the limit was 0 in the request. The step is 1000 /
  // 11000 = 0, plus 1.
  const std::string encoded = "direction=BACKWARD&end=" + std::to_string(kLokiNow) +
                              "&limit=1000&" + query +
                              "&start=" + std::to_string(kLokiNow - 1000 * kLokiSecond) + "&step=1";
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, std::string(backends::kLokiPrefix) + "/query_range");
  // The client's URL layer writes the escapes in lower case; the body keeps them as encoded.
  auto lower = [](std::string s) {
    // The cast matters because tolower is undefined for negative char values.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  // Lowering both sides hides any difference in case, not just that of the escapes; the body check
  // below compares the exact text.
  EXPECT_EQ(lower(seen[0].query), lower(encoded));
  EXPECT_EQ(seen[0].body, common::jsoncodec::Marshal(encoded));
  // Shows that the body is a JSON string with its ampersands escaped, not the bare query.
  EXPECT_NE(seen[0].body.find("\\u0026"), std::string::npos);
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
}

TEST(BuildSearchReqTest, RangeDefaultsLimitAndStep) {
  struct Case {
    std::string name;
    std::int64_t start, end, after, limit;
    std::string wantStart, wantEnd, wantLimit, wantStep;
  };
  // Its step is 86400 / 11000 = 7, plus 1 = 8.
  const std::int64_t day = 86400 * kLokiSecond;
  // With only a start, the default range does not apply and the end stays 0, so the range is
  // -1765000000 s. Division truncates towards zero: -160454, plus 1 gives a step of -160453.
  const Case cases[] = {
      {"no range: the last 1000 s", 0, 0, 0, 0, std::to_string(kLokiNow - 1000 * kLokiSecond),
       std::to_string(kLokiNow), "1000", "1"},
      {"a day", kLokiNow - day, kLokiNow, 0, 10, std::to_string(kLokiNow - day),
       std::to_string(kLokiNow), "10", "8"},
      {"searchAfter starts the range", kLokiNow - day, kLokiNow, kLokiNow - 5 * kLokiSecond, 0,
       std::to_string(kLokiNow - 5 * kLokiSecond), std::to_string(kLokiNow), "1000", "1"},
      {"only the start: end stays 0", kLokiNow, 0, 0, 0, std::to_string(kLokiNow), "0", "1000",
       std::to_string(-(kLokiNow / kLokiSecond) / 11000 + 1)},
      {"limit above 5000", kLokiNow - kLokiSecond, kLokiNow, 0, 9000,
       std::to_string(kLokiNow - kLokiSecond), std::to_string(kLokiNow), "5000", "1"},
  };
  for (const auto& c : cases) {
    // A fresh request for each case, since buildSearchReq writes its defaults into the one it
    // gets.
    auto r = LogSearch();
    r.StartTime = c.start;
    r.EndTime = c.end;
    r.SearchAfter = c.after;
    r.Limit = c.limit;
    auto p = buildSearchReq(r, kLokiNow);
    EXPECT_EQ(p["start"], c.wantStart) << c.name;
    EXPECT_EQ(p["end"], c.wantEnd) << c.name;
    EXPECT_EQ(p["limit"], c.wantLimit) << c.name;
    EXPECT_EQ(p["step"], c.wantStep) << c.name;
    EXPECT_EQ(p["direction"], "BACKWARD") << c.name;
    // The effective limit must be written back, as SearchLog compares it with the total to set
    // Turn.
    EXPECT_EQ(std::to_string(r.Limit), c.wantLimit) << c.name;
  }
}

TEST(BuildQueryLogTest, QueryTexts) {
  struct Case {
    std::string name;
    // Changes a base request that already has tenant t1 and the trace id "trace-own".
    std::function<void(model::LogSearchRequest&)> set;
    std::string want;
  };
  // The texts are compared exactly: an empty name and version leave two underscores in a row, and
  // the selector has a space after its comma for the function log but none for output files.
  const Case cases[] = {
      {"empty request", [](auto&) {}, "{job=`posix-log`, filename=~`.*/.*__.log`}|=`t1`"},
      {"function version, $ trimmed at both ends",
       [](auto& r) {
         r.FunctionName = "f1";
         r.FunctionVersion = "$latest$";
       },
       "{job=`posix-log`, filename=~`.*/.*_f1_latest.log`}|=`t1`"},
      {"an inner $ is quoted",
       [](auto& r) {
         r.FunctionName = "f1";
         // Trimming reaches only the ends, so this $ survives and is quoted as \$; the C++ literal
         // doubles the backslash.
         r.FunctionVersion = "v$2";
       },
       "{job=`posix-log`, filename=~`.*/.*_f1_v\\$2.log`}|=`t1`"},
      {"another trace id and a filter",
       [](auto& r) {
         r.FunctionName = "f1";
         r.QueryTraceID = "tr9";
         // The filter is itself a regular expression and enters unquoted. It comes last, after the
         // tenant and the trace id.
         r.Filter = "err(or)?";
       },
       "{job=`posix-log`, filename=~`.*/.*_f1_.log`}|=`t1`|=`tr9`|~`err(or)?`"},
      {"trace id * adds nothing", [](auto& r) { r.QueryTraceID = "*"; },
       "{job=`posix-log`, filename=~`.*/.*__.log`}|=`t1`"},
      {"the request's own trace id adds nothing", [](auto& r) { r.QueryTraceID = "trace-own"; },
       "{job=`posix-log`, filename=~`.*/.*__.log`}|=`t1`"},
      {"an output file, quoted, the function ignored",
       [](auto& r) {
         // Set to show that a file name alone decides the query kind and the function drops out.
         r.FunctionName = "f1";
         r.FileName = "out.log";
         r.Filter = "x";
       },
       "{job=`user-output-log`,filename=~`.*/out\\.log`}|=`t1`|~`x`"},
      {"no tenant: no tenant filter", [](auto& r) { r.Head.TenantID.clear(); },
       "{job=`posix-log`, filename=~`.*/.*__.log`}"},
  };
  for (const auto& c : cases) {
    auto r = LogSearch();
    c.set(r);
    EXPECT_EQ(NewSearchWay(r)->buildQueryLog(), c.want) << c.name;
  }
  // Each character that QuoteMeta escapes occurs once, the backslash last; the letters between
  // them stay unchanged.
  EXPECT_EQ(QuoteMeta(".*a+b?(c)|[d]{e}^$\\"), "\\.\\*a\\+b\\?\\(c\\)\\|\\[d\\]\\{e\\}\\^\\$\\\\");
}

TEST_F(LokiTest, FindsOnlyTheCallersLinesOfTheNamedFunctionOrFile) {
  Structured("f1", "t1", kLokiNow - 3 * kLokiSecond, "mine");
  // Begins with the wanted name, so it would show up if the pattern lacked the underscore after
  // it.
  Structured("f10", "t1", kLokiNow - 3 * kLokiSecond, "other function");
  Structured("f1", "t2", kLokiNow - 3 * kLokiSecond, "other tenant");
  store->Push(
      {StreamLabels("user-output-log", "/out/a.log"), kLokiNow - 2 * kLokiSecond, "t1 file line"});
  // An unquoted dot would match the X, so this line shows up if the file name is not regex-quoted.
  store->Push(
      {StreamLabels("user-output-log", "/out/aXlog"), kLokiNow - 2 * kLokiSecond, "t1 look-alike"});
  // In the same file as the t1 line, so the tenant filter alone keeps them apart.
  store->Push(
      {StreamLabels("user-output-log", "/out/a.log"), kLokiNow - 1 * kLokiSecond, "t2 line"});
  struct Case {
    std::string name, tenant, function, file;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"structured", "t1", "f1", "", {"mine"}},
      {"the other tenant", "t2", "f1", "", {"other tenant"}},
      {"a file: the dot matches only a dot", "t1", "", "a.log", {"t1 file line"}},
      {"another tenant's file lines stay hidden", "t3", "", "a.log", {}},
  };
  for (const auto& c : cases) {
    auto r = LogSearch(c.tenant);
    r.FunctionName = c.function;
    r.FunctionVersion = "$latest";
    r.FileName = c.file;
    auto got = client->SearchLog(r);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    std::vector<std::string> messages;
    // Logs is unset rather than empty when nothing was found.
    for (const auto& hit : got->Logs.value_or(std::vector<model::LogHitData>{})) {
      messages.push_back(hit.Source.Message);
    }
    EXPECT_EQ(messages, c.want) << c.name;
    if (c.want.empty()) {
      // No hits give null, not an empty list. Turn is false because the total of 0 differs from
      // the default limit of 1000.
      EXPECT_EQ(common::jsoncodec::Marshal(*got),
                R"({"logs":null,"turn":false,"total":0,"lastTime":0})")
          << c.name;
    }
  }
}

TEST_F(LokiTest, SplitsStructuredLinesOfNineFieldsOnly) {
  const std::string nine = "2026|pod|f1|latest|tr|rt|t1|WARN|hello";
  const std::string eight = "2026|pod|f1|latest|tr|rt|t1|hello";
  const std::string ten = "2026|pod|f1|latest|tr|rt|t1|WARN|a|b";
  const auto file = StreamLabels("posix-log", "/l/p_f1_latest.log");
  // The stamps rise from line to line, so after sorting the results stand in the order nine,
  // eight, ten.
  store->Push({file, kLokiNow - 3 * kLokiSecond, nine});
  store->Push({file, kLokiNow - 2 * kLokiSecond, eight});
  store->Push({file, kLokiNow - 1 * kLokiSecond, ten});
  auto r = LogSearch();
  r.FunctionName = "f1";
  r.FunctionVersion = "$latest";
  auto got = client->SearchLog(r);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(got->Logs);
  ASSERT_EQ(got->Logs->size(), 3u);
  const auto& m9 = (*got->Logs)[0].Source;
  // TimeNano comes from the store's stamp, while Time is the line's own first field, "2026".
  EXPECT_EQ(common::jsoncodec::Marshal(m9),
            R"({"Time":"2026","Message":"hello","PodName":"pod","FunctionName":"f1",)"
            R"("Version":"latest","Level":"WARN","TraceID":"tr","RuntimeID":"rt",)"
            R"("TenantID":"t1","TimeNano":)" +
                std::to_string(kLokiNow - 3 * kLokiSecond) + "}");
  const auto& m8 = (*got->Logs)[1].Source;
  // One field short, so nothing is split and the whole line is the message.
  EXPECT_EQ(m8.Message, eight);
  EXPECT_EQ(m8.Time, "");
  // The ninth field ends at the next bar, and the "b" after it is not kept.
  EXPECT_EQ((*got->Logs)[2].Source.Message, "a");
}

TEST_F(LokiTest, SortsOldestFirstAndSetsTurnTotalAndLastTime) {
  const auto file = StreamLabels("posix-log", "/l/p_f1_latest.log");
  const auto other = StreamLabels("posix-log", "/l/q_f1_latest.log");
  // Line i is i seconds old. Odd ones go to one file and even ones to the other, out of order, so
  // the expected order needs a merge across streams.
  for (int i : {5, 1, 4, 2, 3}) {
    store->Push({i % 2 ? file : other, kLokiNow - i * kLokiSecond, "t1 line " + std::to_string(i)});
  }
  auto r = LogSearch();
  r.FunctionName = "f1";
  r.FunctionVersion = "$latest";
  r.Limit = 3;  // the store sends the three newest, in two streams
  auto got = client->SearchLog(r);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(got->Logs);
  std::vector<std::string> order;
  for (const auto& h : *got->Logs) order.push_back(h.Source.Message);
  EXPECT_EQ(order, (std::vector<std::string>{"t1 line 3", "t1 line 2", "t1 line 1"}));
  EXPECT_TRUE(got->Turn);
  EXPECT_EQ(got->Total, 3);
  // The stamp of the newest line returned, which is the last after sorting.
  EXPECT_EQ(got->LastTime, kLokiNow - 1 * kLokiSecond);

  // SearchLog took its request by value, so r still has no times and the default range applies
  // again. Five lines under a limit of 10 make Turn false.
  r.Limit = 10;
  got = client->SearchLog(r);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->Turn);
  EXPECT_EQ(got->Total, 5);
  // Paging: searchAfter = lastTime of an earlier answer starts the range at that line.
  r.SearchAfter = kLokiNow - 2 * kLokiSecond;
  r.StartTime = kLokiNow - 100 * kLokiSecond;
  r.EndTime = kLokiNow;
  got = client->SearchLog(r);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Total, 2);
}

TEST_F(LokiTest, AnswersTheStoreCannotGiveAreFailures) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    // A "*" accepts whatever text the error has and leaves just the code to be checked.
    std::string wantMessage;  // empty: success
    std::size_t wantLines;
  };
  // Head and tail wrap a case's list of values into a reply with one stream. The total in the tail
  // is a fixed 2, whatever number of values the case holds.
  const std::string head = R"({"status":"success","data":{"resultType":"streams","result":[)"
                           R"({"stream":{"job":"posix-log"},"values":)";
  const std::string tail = R"(}]},"stats":{"ingester":{"totalLinesSent":2}}})";
  // In the first case ["1"] and [] have fewer than two elements and are passed over, which leaves
  // one line and no error. A bad stamp, in contrast, fails the whole search.
  const Case cases[] = {
      {"a value without its line is skipped", 200, head + R"([["1"],["2","x"],[]])" + tail, "", 1},
      {"a value with more elements keeps its first two", 200,
       head + R"([["2","x",{"a":"b"}]])" + tail, "", 1},
      {"a timestamp that is no number", 200, head + R"([["abc","x"]])" + tail,
       "strconv.ParseInt: parsing \"abc\": invalid syntax", 0},
      {"not the store's JSON", 200, "not json", "*", 0},
      {"the store's refusal", 500, "parse error at 3", "parse error at 3", 0},
  };
  for (const auto& c : cases) {
    if (c.status == 200) {
      store->FailWith(0, "");
      store->AnswerRaw(c.body);
    } else {
      store->FailWith(c.status, c.body);
    }
    auto got = client->SearchLog(LogSearch());
    if (c.wantMessage.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      EXPECT_EQ(got->Logs ? got->Logs->size() : 0u, c.wantLines) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    // An error without a code counts as 0 here and so fails the comparison.
    EXPECT_EQ(got.error().Code().value_or(0), 130500) << c.name;
    if (c.wantMessage != "*") {
      // For the refusal this is the store's body word for word, with nothing added.
      EXPECT_EQ(got.error().Text(), c.wantMessage) << c.name;
    }
  }
}

TEST(LokiClientTest, AnUnreachableStoreIs130500) {
  hc::Config cfg;
  cfg.Timeout = std::chrono::seconds(2);
  // The empty base URL leaves "/query_range?..." without a host, so the request itself fails and
  // no status is ever read.
  loki client(hc::New(cfg), "", [] { return kLokiNow; });
  auto got = client.SearchLog(LogSearch());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Code().value_or(0), 130500);
}

}  // namespace
}  // namespace taskweave::admin::service::logger
