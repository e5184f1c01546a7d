/*
 * Exercises the function requests through their public checks and the JSON codec. Most Validate
 * cases start from one passing request and one known configuration, change a little through an
 * edit, and compare the exact error text. Separate tests cover the filling of defaults, the
 * declared rules and the wire form. The expected texts depend on the numbers in TestConfig, so a
 * change there has to be carried into the table.
 */
#include "pkg/function-repository/model/function.h"

#include <gtest/gtest.h>

#include <functional>

#include "pkg/common/jsoncodec/jsoncodec.h"
#include "pkg/function-repository/config/config.h"

namespace taskweave::function_repository::model {
namespace {

// Limits are kept small or round so that cases can step just past them: two layers allowed, 1000
// instances, 1000 concurrency. The defaults pass the checks together, since 0 is not above 10 and
// 100 is within 1000.
config::Configs TestConfig() {
  config::Configs cfg;
  cfg.Function.LayerMax = 2;
  cfg.RuntimeType = {"python3.9", "nodejs14"};
  auto& d = cfg.Function.Default;
  d.DefaultMinInstance = "0";
  d.DefaultMaxInstance = "10";
  d.DefaultConcurrentNum = "100";
  d.MaxInstanceUpperLimit = "1000";
  d.ConcurrentNumUpperLimit = "1000";
  return cfg;
}

// Passes both stages with the worker parameters left empty, so by itself it also runs the path
// that fills in defaults. CPU and memory sit on their lower bound, which proves that 500 is
// accepted.
FunctionCreateRequest Valid() {
  FunctionCreateRequest r;
  r.Name = "hello";
  r.Runtime = "python3.9";
  r.CPU = 500;
  r.Memory = 500;
  r.Timeout = 3;
  return r;
}

using Edit = std::function<void(FunctionCreateRequest&, config::Configs&)>;

// One row per cause and per bound. Since Validate stops at its first cause, each failing row
// breaks one thing that earlier steps let through.
TEST(FunctionRequestValidate, CausesAndBounds) {
  struct Case {
    const char* name;
    Edit edit;
    const char* cause;  // empty: passes
  };
  const Case cases[] = {
      {"bounds inclusive",
       [](auto& r, auto&) {
         // The upper ends; together with the rows for 4001 and 16001 they fix where each range
         // stops.
         r.CPU = 4000;
         r.Memory = 16000;
       },
       ""},
      {"cpu low", [](auto& r, auto&) { r.CPU = 499; }, "CPU not in in range [500, 4000]"},
      {"cpu high", [](auto& r, auto&) { r.CPU = 4001; }, "CPU not in in range [500, 4000]"},
      {"memory high", [](auto& r, auto&) { r.Memory = 16001; },
       "memory not in in range [500, 16000]"},
      {"custom pool lifts bounds",
       [](auto& r, auto&) {
         // These values would fail in any other pool, so the row passes only if the pool type
         // skips both ranges.
         r.CPU = 0;
         r.Memory = 0;
         r.PoolType = "custom";
       },
       ""},
      {"layers at max",
       [](auto& r, auto&) {
         r.Layers = {"a", "b"};
       },
       ""},
      {"layers over max",
       [](auto& r, auto&) {
         r.Layers = {"a", "b", "c"};
       },
       "the number of function reference layers cannot exceed 2"},
      {"no layerMax",
       [](auto& r, auto& c) {
         // One layer against a limit of 0 shows that 0 means none allowed, not unlimited.
         r.Layers = {"a"};
         c.Function.LayerMax = 0;
       },
       "the number of function reference layers cannot exceed 0"},
      {"runtime case differs", [](auto& r, auto&) { r.Runtime = "Python3.9"; },
       "runtime Python3.9 is not valid"},
      {"min not integer", [](auto& r, auto&) { r.MinInstance = "abc"; },
       "minInstance must be an integer"},
      {"no default min", [](auto&, auto& c) { c.Function.Default.DefaultMinInstance = ""; },
       "minInstance must be an integer"},
      {"defaults crossed", [](auto&, auto& c) { c.Function.Default.DefaultMaxInstance = "-1"; },
       "the value of minInstance 0 must be smaller than that of maxInstance -1"},
      {"min equals max",
       [](auto& r, auto&) {
         // The plus sign shows that signed texts parse, and the pair shows that equal bounds are
         // accepted.
         r.MinInstance = "+5";
         r.MaxInstance = "5";
       },
       ""},
      {"min negative", [](auto& r, auto&) { r.MinInstance = "-2"; },
       "the value of minInstance -2 should be bigger than 0"},
      {"no max limit", [](auto&, auto& c) { c.Function.Default.MaxInstanceUpperLimit = ""; },
       "configs.FunctionCfg.DefaultCfg.MaxInstanceUpperLimit must be an integer"},
      {"max over limit", [](auto& r, auto&) { r.MaxInstance = "1001"; },
       "the value of maxInstance 1001  must be smaller than that of workerInstanceMax 1000"},
      {"no concurrency limit",
       [](auto&, auto& c) { c.Function.Default.ConcurrentNumUpperLimit = "x"; },
       "configs.FunctionCfg.DefaultCfg.ConcurrentNumUpperLimit must be an integer"},
      {"concurrency over limit", [](auto& r, auto&) { r.ConcurrentNum = "1001"; },
       "the value of concurrentNum 1001  must be smaller than that of workerConcurrentNumMax 1000"},
      {"concurrency zero", [](auto& r, auto&) { r.ConcurrentNum = "0"; },
       "the value of concurrentNum 0 should be bigger than 1 "},
  };
  for (const auto& tc : cases) {
    // Both objects are built anew for each row because the edit changes them and Validate writes
    // defaults into the request.
    auto req = Valid();
    auto cfg = TestConfig();
    tc.edit(req, cfg);
    const Status st = req.Validate(cfg);
    if (std::string_view(tc.cause).empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a success.
      EXPECT_TRUE(st) << tc.name << ": " << st.error().Text();
      continue;
    }
    // ASSERT leaves the test at once, as the lines below read an error that a passing status would
    // not have.
    ASSERT_FALSE(st) << tc.name;
    EXPECT_EQ(st.error().Code(), 4104) << tc.name;
    // The table holds only the specific cause; the ending common to parameter errors is added
    // here.
    EXPECT_EQ(st.error().Text(), std::string(tc.cause) + ". check input parameters") << tc.name;
  }
}

TEST(FunctionRequestValidate, DefaultsFillOnlyEmptyParameters) {
  auto req = Valid();
  // One given value between two empty ones: "7" has to survive while the others become "0" and
  // "100".
  req.MaxInstance = "7";
  ASSERT_TRUE(req.Validate(TestConfig()));
  EXPECT_EQ(req.MinInstance, "0");
  EXPECT_EQ(req.MaxInstance, "7");
  EXPECT_EQ(req.ConcurrentNum, "100");

  // No runtime is set, since the update type has none; success shows that the null pointer skips
  // that check. The default maximum is filled here too.
  FunctionUpdateRequest upd;
  upd.CPU = 600;
  upd.Memory = 600;
  upd.Timeout = 1;
  ASSERT_TRUE(upd.Validate(TestConfig())) << "the update has no runtime check";
  EXPECT_EQ(upd.MaxInstance, "10");
}

TEST(FunctionRequestRules, DeclaredRules) {
  auto req = Valid();
  req.Name = "";
  // Two rules are broken at once to show that the checker reports both in one text instead of
  // stopping at the first.
  req.Timeout = 0;
  auto st = req.CheckRules();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("name: non zero value required"), std::string::npos);
  EXPECT_NE(st.error().Text().find("timeout: non zero value required"), std::string::npos);
  req = Valid();
  // A name that is present but malformed takes the other branch of CheckRules and gets the pattern
  // message.
  req.Name = "Bad_Name";
  st = req.CheckRules();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("function name does not meet the requirements"),
            std::string::npos);
  req = Valid();
  req.Name = "0-svc-hello";
  // 64 characters are the longest handler allowed; the one added below makes 65 and fails.
  req.Handler = std::string(64, 'h');
  EXPECT_TRUE(req.CheckRules());
  req.Handler += "h";
  EXPECT_FALSE(req.CheckRules());
}

TEST(FunctionRequestJson, WorkerParametersAreTexts) {
  FunctionCreateRequest req;
  EXPECT_TRUE(common::jsoncodec::UnmarshalInto(
      R"({"name":"f","minInstance":"1","environment":{},"timeout":3})", req));
  EXPECT_EQ(req.MinInstance, "1");
  EXPECT_TRUE(req.Environment.has_value()) << "an empty environment object is present";
  EXPECT_FALSE(req.CustomResources.has_value());
  // Types are strict in both directions: a number is refused for a text member and a text for a
  // number member.
  for (const char* body : {R"({"minInstance":1})", R"({"timeout":"3"})", R"({"cpu":"1"})"}) {
    FunctionCreateRequest r;
    EXPECT_FALSE(common::jsoncodec::UnmarshalInto(body, r)) << body;
  }
  ServiceGetResponse svc{2, std::vector<std::string>{"a", "b"}};
  // Compares the whole output, so key order and capitals are fixed as well.
  EXPECT_EQ(common::jsoncodec::Marshal(svc), R"({"Total":2,"FunctionNames":["a","b"]})");
  FunctionVersion v;
  v.Published = "t";
  const std::string text = common::jsoncodec::Marshal(v);
  EXPECT_NE(text.find(R"("Published":"t")"), std::string::npos);
}

}  // namespace
}  // namespace taskweave::function_repository::model
