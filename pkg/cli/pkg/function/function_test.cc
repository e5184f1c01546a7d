/*
 * Exercises how a function configuration becomes the deploy map, how layer references turn into
 * URNs, and how the naming, error and reply helpers behave. The tests mostly start from one small
 * base configuration, edit a copy and compare the resulting text values or the exact error text.
 * Layer resolution runs against an in-process admin host, so the number of requests sent can be
 * checked along with the result. The last test changes the process-wide name separator, which
 * other expectations here depend on, and puts it back.
 */
#include "pkg/cli/pkg/function/function.h"

#include <gtest/gtest.h>

#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/jsoncodec/writer.h"
#include "pkg/common/urnutils/urnutils.h"
#include "pkg/common/zderror/zderror.h"
#include "test/support/adminhost/adminhost.h"

namespace taskweave::cli::pkg::function {
namespace {

namespace adminhost = test::support::adminhost;

// Holds only the values the tests share. Storage type, instance limits, hooks and layers are left
// unset, so a test that doesn't touch them sees the defaults.
FunctionConfig Base() {
  FunctionConfig c;
  c.Runtime = "python3.8";
  c.Memory = 500;
  c.Timeout = 900;
  c.CPU = 300;
  return c;
}

// Runs NewDeployMap once per row. A row expects either an exact error text or a map, which is
// compared in full or only at the listed keys.
TEST(CliDeployMapTest, EdgeCasesOverATable) {
  // When `error` is set, the map fields of the row are not looked at. `want` counts only with
  // `exact`, while `includes` and `absent` are checked for any row that builds.
  struct Case {
    std::string name;
    std::string kind;
    std::string revision;
    std::function<void(FunctionConfig&)> edit;
    std::string error = {};  // empty: builds
    DeployMap want = {};     // checked exactly when `exact`
    bool exact = false;
    DeployMap includes = {};  // keys that must hold these values
    std::vector<std::string> absent = {};
  };
  // The minimal row shows which keys appear without being configured: empty environment and hook
  // tables are written as "{}", while extended handlers, extended timeouts, layers and custom
  // resources are left out. The next row breaks two rules at once to fix their order: the revision
  // is reported before the runtime. Kinds are matched by case, so "FaaS" is refused.
  const std::vector<Case> cases = {
      {"custom minimal",
       "custom",
       "$latest",
       [](FunctionConfig&) {},
       "",
       {{"name", "0-system-f"},
        {"handler", ""},
        {"minInstance", "0"},
        {"maxInstance", "100"},
        {"concurrentNum", "100"},
        {"revisionId", "$latest"},
        {"description", ""},
        {"runtime", "python3.8"},
        {"memory", "500"},
        {"timeout", "900"},
        {"cpu", "300"},
        {"environment", "{}"},
        {"hookHandler", "{}"},
        {"storageType", "s3"}},
       true},
      {"empty revision before empty runtime", "custom", "",
       [](FunctionConfig& c) { c.Runtime.clear(); }, "revisionID cannot be empty"},
      {"empty runtime", "custom", "1", [](FunctionConfig& c) { c.Runtime.clear(); },
       "runtime cannot be empty"},
      {"kind in another case", "FaaS", "1", [](FunctionConfig&) {}, "this kind is not supported"},
      {"instances",
       "custom",
       "1",
       [](FunctionConfig& c) {
         // An explicit zero gives the same "0" as the unset value in the minimal row.
         c.MinInstance = 0;
         // The fraction is dropped: 7.9 is written as "7".
         c.ConcurrentNum = 7.9;
       },
       "",
       {},
       false,
       {{"minInstance", "0"}, {"maxInstance", "100"}, {"concurrentNum", "7"}}},
      {"floors",
       "custom",
       "1",
       [](FunctionConfig& c) {
         // 127.9 becomes "127", which rounding to nearest would turn into "128".
         c.Memory = 127.9;
         // The negative value tells floor from truncation: -0.5 must give "-1", where truncation
         // would give "0".
         c.Timeout = -0.5;
       },
       "",
       {},
       false,
       {{"memory", "127"}, {"timeout", "-1"}}},
      {"tables as compact sorted JSON",
       "custom",
       "1",
       [](FunctionConfig& c) {
         c.Environment = {{"b", "<&>"}, {"a", "1"}};
         // Whole amounts are written without a decimal part, so 1 stays `1` beside `0.5`.
         c.CustomResources = {{"gpu", 0.5}, {"npu", 1}};
         c.InitHandler = "main.init";
         c.SignalHandler = "main.sig";
       },
       "",
       {},
       false,
       {{"environment", R"({"a":"1","b":"\u003c\u0026\u003e"})"},
        {"customResources", R"({"gpu":0.5,"npu":1})"},
        {"hookHandler", R"({"init":"main.init","signal":"main.sig"})"}}},
      {"local storage with an empty path",
       "custom",
       "1",
       [](FunctionConfig& c) { c.StorageType = "local"; },
       "",
       {},
       false,
       {{"storageType", "local"}, {"codePath", ""}}},
      {"other storage",
       "custom",
       "1",
       [](FunctionConfig& c) { c.StorageType = "nfs"; },
       "",
       {},
       false,
       {},
       {"storageType", "codePath"}},
      {"vqlib cpp11 with init only",
       "vqlib",
       "1",
       [](FunctionConfig& c) {
         // With this runtime the handler stays empty and only the configured init hook is written,
         // unlike the python row below, where all six hooks get default names.
         c.Runtime = "cpp11";
         c.InitHandler = "lib.init";
       },
       "",
       {},
       false,
       {{"handler", ""}, {"hookHandler", R"({"init":"lib.init"})"}}},
      {"vqlib python defaults",
       "vqlib",
       "1",
       [](FunctionConfig&) {},
       "",
       {},
       false,
       {{"handler", "fusion_computation_handler.fusion_computation_handler"},
        {"hookHandler",
         R"({"call":"vqlib_handler.call","checkpoint":"vqlib_handler.checkpoint",)"
         R"("init":"vqlib_handler.init","recover":"vqlib_handler.recover",)"
         R"("shutdown":"vqlib_handler.shutdown","signal":"vqlib_handler.signal"})"}}},
      {"faas python",
       "faas",
       "1",
       [](FunctionConfig& c) {
         // The user's handler moves into the extendedHandler table, while "handler" itself becomes
         // the fixed "faasHandler".
         c.Handler = "index.handler";
         c.InitializerTimeout = 30;
       },
       "",
       {},
       false,
       {{"handler", "faasHandler"},
        {"extendedHandler", R"({"handler":"index.handler"})"},
        {"extendedTimeout", R"({"initializer":30})"}}},
      {"posix custom",
       "posix-runtime-custom",
       "1",
       [](FunctionConfig& c) { c.InitHandler = "ignored"; },
       "",
       {},
       false,
       {{"hookHandler", "{}"}},
       {"extendedHandler", "extendedTimeout", "layers", "customResources"}},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row, so one row's edits can't reach the next.
    FunctionConfig cfg = Base();
    c.edit(cfg);
    auto m = NewDeployMap("0-system-f", c.kind, c.revision, cfg, {});
    if (!c.error.empty()) {
      ASSERT_FALSE(m) << c.name;
      EXPECT_EQ(m.error().Text(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(m) << c.name << ": " << m.error().Text();
    // Whole-map equality also fails on an unexpected extra key, which the `includes` check would
    // let pass.
    if (c.exact) {
      EXPECT_EQ(*m, c.want) << c.name;
    }
    for (const auto& [k, v] : c.includes) {
      // Checked first because `at` throws on a missing key, which would hide the row and key
      // names.
      ASSERT_TRUE(m->count(k)) << c.name << " " << k;
      EXPECT_EQ(m->at(k), v) << c.name << " " << k;
    }
    for (const auto& k : c.absent) EXPECT_EQ(m->count(k), 0u) << c.name << " " << k;
  }
}

// An unmatched language for the faas kind is not an error: a message goes to stdout, the map is
// still built, and the hook table stays empty.
TEST(CliDeployMapTest, FaasWithAnotherLanguageGoesOn) {
  FunctionConfig cfg = Base();
  cfg.Runtime = "nodejs10.15.2";
  // Capture has to start before the call, since the builder prints while the map is being made.
  testing::internal::CaptureStdout();
  auto m = NewDeployMap("f", "faas", "1", cfg, {});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "faas: language matching error");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at("hookHandler"), "{}");
}

// Checks the resolved URNs and also how many requests each list of references costs, which shows
// whether a bad reference is caught before or after asking the host.
TEST(CliDeployMapTest, LayersResolveThroughTheSignedClient) {
  adminhost::Options o;
  // The same name and key are put into the client settings below, so that the host can check the
  // signature.
  o.apps = {{"app", "key"}};
  auto host = adminhost::AdminHost::Start(o);
  ASSERT_TRUE(host) << host.error().Text();
  (*host)->SetReply(
      "GET", "/serverless/v1/layers/base/versions/1", 200,
      R"({"code":0,"message":"","result":{"name":"base","LAYERVERSIONURN":"urn:l:base:1"}})");
  common::adminhttputil::Settings settings;
  settings.Cli.AccessName = "app";
  settings.Cli.AccessKey = common::utils::SecretBuffer("key");
  auto client = common::adminhttputil::Fast::newClient(settings);
  // Holds a plain pointer, so `client` must live as long as the source is used.
  LayerSource source{client.get(), (*host)->URL()};

  struct Case {
    std::vector<std::string> refs;
    std::string error;  // empty: resolves
    std::size_t queries;
  };
  // References are resolved in order: in the second row "base:1" has already cost one request when
  // "tools" fails. A bad version or a too short name fails while parsing, with no request.
  // "base:2" is well formed but has no reply set up, so it costs one request and returns the
  // host's "Not Found".
  const Case cases[] = {
      {{"base:1"}, "", 1},
      {{"base:1", "tools"},
       "the reference layer tools is incorrect. It is not layerName:version",
       1},
      {{"base:x"}, "strconv.Atoi: parsing \"x\": invalid syntax", 0},
      {{"a:1"},
       "the layer name can contain a maximum of 32 characters and a minimum of 2 "
       "characters, including lowercase letters, digits, and hyphens (-). It must start "
       "with a lowercase letter and end with a lowercase letter and digit",
       0},
      {{"base:2"}, "Not Found", 1},
  };
  for (const auto& c : cases) {
    // The host keeps its requests across rows, so only the growth during this row is compared.
    const std::size_t before = (*host)->Requests().size();
    FunctionConfig cfg = Base();
    cfg.Layers = c.refs;
    auto m = NewDeployMap("f", "custom", "1", cfg, source);
    // Checked for failing rows too. The label uses `back()`, so a row needs at least one
    // reference.
    EXPECT_EQ((*host)->Requests().size() - before, c.queries) << c.refs.back();
    if (c.error.empty()) {
      ASSERT_TRUE(m) << m.error().Text();
      EXPECT_EQ(m->at("layers"), R"(["urn:l:base:1"])");
    } else {
      ASSERT_FALSE(m) << c.refs.back();
      EXPECT_EQ(m.error().Text(), c.error);
    }
  }
}

TEST(CliDeployMapTest, NamesQueriesAndReplies) {
  EXPECT_EQ(ComplexFuncName("", "f"), "f");
  // The dashes come from the process-wide separator, so this holds only while it has its default
  // value.
  EXPECT_EQ(ComplexFuncName("system", "faascontroller"), "0-system-faascontroller");
  auto q = GenerateQueryInfo("system", "f");
  EXPECT_EQ(q.Qualifier, "$latest");
  EXPECT_TRUE(IsFunctionNotExistsError(common::zderror::New(4115, "not exist").AsError()));
  EXPECT_FALSE(IsFunctionNotExistsError(common::zderror::New(4114, "x").AsError()));
  // The code decides, not the text: a plain error reading "4115" doesn't count.
  EXPECT_FALSE(IsFunctionNotExistsError(Error("4115")));
  EXPECT_FALSE(IsFunctionNotExistsError(std::nullopt));

  // The reply also carries "code" and "message", which Response doesn't declare; decoding must
  // still succeed.
  auto r = common::jsoncodec::Unmarshal<Response>(
      R"({"code":0,"message":"SUCCESS","function":{"id":"urn:f:1","name":"0-system-f",)"
      R"("runtime":"go1.13","revisionId":"r1","Created":"c","customResources":{"gpu":1}}})");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Func.ID, "urn:f:1");
  EXPECT_EQ(r->Func.RevisionID, "r1");
  // Only name, description and instanceNum are written when empty or zero; the other fields are
  // omitted, so the output has just these three.
  Function empty;
  empty.Name = "f";
  EXPECT_EQ(common::jsoncodec::Marshal(empty), R"({"name":"f","description":"","instanceNum":0})");
}

TEST(CliDeployMapTest, ComplexFuncNameFollowsTheSeparator) {
  // The separator is shared by the whole process. It is saved here and restored at the end, or
  // later tests expecting "0-system-..." would fail.
  const std::string old = common::urnutils::Separator();
  common::urnutils::SetSeparator("_");
  EXPECT_EQ(ComplexFuncName("s", "f"), "0_s_f");
  common::urnutils::SetSeparator(old);
}

}  // namespace
}  // namespace taskweave::cli::pkg::function
