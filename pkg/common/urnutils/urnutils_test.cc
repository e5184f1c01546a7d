/*
 * Exercises the URN and composite-name helpers with small tables of inputs and expected texts.
 * Error messages are compared in full, so rewording one in the code means changing it here. The
 * separator is shared by the whole process, and most cases are written for "-", so the one test
 * that changes it has to put it back.
 */
#include "pkg/common/urnutils/urnutils.h"

#include <gtest/gtest.h>

namespace taskweave::common::urnutils {
namespace {

TEST(BaseURNTest, ParseAndPrint) {
  auto u = GetFunctionInfo("zd:cn:vqk:t1:function:0-s-f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Version, "");
  EXPECT_EQ(u->Name, "0-s-f");
  EXPECT_EQ(u->String(), "zd:cn:vqk:t1:function:0-s-f");
  // Filled through the out parameter although the call fails, which lets a caller still use the
  // tenant of a URN that lacks only its version.
  BaseURN parsed;
  auto noVersion = GetFuncInfoWithVersion("zd:cn:vqk:t1:function:0-s-f", &parsed);
  ASSERT_FALSE(noVersion);
  EXPECT_EQ(noVersion.error().Text(), "incorrect URN length, no version");
  EXPECT_EQ(parsed.TenantID, "t1");

  auto v = GetFuncInfoWithVersion("zd:cn:vqk:t1:function:0-s-f:3");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->String(), "zd:cn:vqk:t1:function:0-s-f:3");
  EXPECT_EQ(v->StringWithoutVersion(), "zd:cn:vqk:t1:function:0-s-f");

  // Six parts keep the version already held.
  BaseURN keep;
  keep.Version = "prod";
  ASSERT_TRUE(keep.ParseFrom("zd:cn:vqk:t1:function:0-s-f"));
  EXPECT_EQ(keep.Version, "prod");
}

TEST(BaseURNTest, BadLengths) {
  for (const std::string urn : {"zd:cn:vqk:t1:function", "zd:cn:vqk:t1:function:f:1:x", ""}) {
    BaseURN u;
    auto st = u.ParseFrom(urn);
    ASSERT_FALSE(st);
    // Parts are colons plus one: 5 and 8 for the first two texts, and 1 for the empty text, which
    // splits into a single empty part.
    const std::size_t n = urn.empty() ? 1 : std::count(urn.begin(), urn.end(), ':') + 1;
    EXPECT_EQ(st.error().Text(),
              "failed to parse urn from: " + urn + ", invalid length: " + std::to_string(n));
    // The same input through the wrapper gives the fixed message; the part count appears only in
    // the error of ParseFrom.
    auto info = GetFunctionInfo(urn);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().Text(), "parsing an URN error");
  }
}

TEST(BaseURNTest, AliasesTable) {
  struct Case {
    std::string version, alias, branch;
  } cases[] = {
      {"", "", ""},
      {"$latest", "", ""},
      {"3", "", ""},
      {"-3", "", ""},
      {"+3", "", ""},
      {"+-3", "+-3", ""},
      {"prod", "prod", ""},
      {"!dev", "!dev", "dev"},
      {"99999999999999999999", "99999999999999999999", ""},  // too long for 64 bits
      {"9223372036854775807", "", ""},
  };
  // The version is set directly, without parsing a URN. The largest 64-bit value still counts as a
  // number and has no alias, while the twenty-digit one does not fit and is taken as an alias.
  for (const auto& c : cases) {
    BaseURN u;
    u.Version = c.version;
    EXPECT_EQ(u.GetAlias(), c.alias) << c.version;
    EXPECT_EQ(u.GetAliasForFuncBranch(), c.branch) << c.version;
  }
}

TEST(FunctionNameTest, SplitsComposites) {
  struct Case {
    std::string name;
    bool ok;
    std::string svc, fn;
  } cases[] = {
      {"0-svc-my-func", true, "svc", "my-func"},
      {"0-my-svc-f", true, "my", "svc-f"},
      {"01-s-f", true, "s", "f"},  // only the first character is tested
      {"0-svc", false, "", ""},
      {"1-svc-f", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    auto r = GetFunctionNameAndServiceName(c.name);
    // Fatal, because the branches below read either the value or the error, and the wrong one may
    // not be there.
    ASSERT_EQ(r.has_value(), c.ok) << c.name;
    if (c.ok) {
      // A service cannot contain the separator: "0-my-svc-f" gives the service "my" and leaves
      // "svc-f" to the function.
      EXPECT_EQ(r->serviceID, c.svc) << c.name;
      EXPECT_EQ(r->functionName, c.fn) << c.name;
    } else {
      EXPECT_EQ(r.error().Text(), "parsing a function name error");
    }
  }
  ComplexFuncName cf;
  cf.ParseFrom("0-svc-my-func");
  EXPECT_EQ(cf.prefix, "0");
  EXPECT_EQ(cf.ServiceID, "svc");
  EXPECT_EQ(cf.FuncName, "my-func");
  EXPECT_EQ(cf.String(), "0-svc-my-func");
  EXPECT_EQ(cf.GetSvcIDWithPrefix(), "0-svc");
  // The same object is parsed again on purpose: the prefix and service of the previous name must
  // be gone.
  cf.ParseFrom("hello");
  EXPECT_EQ(cf.prefix, "");
  EXPECT_EQ(cf.ServiceID, "");
  EXPECT_EQ(cf.String(), "--hello");
  cf.ParseFrom("01-s-f");  // part 0 must be exactly "0" here
  EXPECT_EQ(cf.FuncName, "01-s-f");
}

TEST(FunctionNameTest, OtherSeparator) {
  SetSeparator("@");
  auto r = GetFunctionNameAndServiceName("0@svc@my-func@x");
  ComplexFuncName cf;
  cf.ParseFrom("0@svc@my-func@x");
  // Restored before the first ASSERT_, which would leave the function on failure and let "@" reach
  // the tests that run later.
  SetSeparator("-");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->serviceID, "svc");
  EXPECT_EQ(r->functionName, "my-func@x");
  EXPECT_EQ(cf.FuncName, "my-func@x");
}

TEST(BaseURNTest, ValidTable) {
  // One character over the limit of 63, next to a name exactly at it, so an off-by-one in the
  // length check shows up.
  const std::string long64(64, 'a');
  const std::string long63(63, 'a');
  struct Case {
    std::string name;
    int capability;
    std::string err;  // empty: valid
  } cases[] = {
      {"0-svc-my.func", 1, ""},  // the service id matches: enough
      {"0-1svc-f", 1, ""},       // the function matches: enough
      {"0-1svc-2f", 1, "failed to match reg^[a-zA-Z]([a-zA-Z0-9_-]*[a-zA-Z0-9])?$"},
      {"0-svc-" + long64, 1, "serviceID or functionName's len is out of range 63"},
      {"0-svc-" + long63, 1, ""},
      {"0-1svc-2f", 0, ""},  // other capabilities: only the split
      {"svc-f", 0, "parsing a function name error"},
  };
  // Only the name is filled in, as Valid reads no other part of the URN.
  for (const auto& c : cases) {
    BaseURN u;
    u.Name = c.name;
    auto st = u.Valid(c.capability);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Text(), c.err) << c.name;
    }
  }
}

TEST(NamePatternTest, Table) {
  struct Case {
    std::string name;
    bool match;
  } cases[] = {{"a", true},   {"a1", true}, {"a_b-c9", true}, {"a-", false}, {"a_", false},
               {"1a", false}, {"", false},  {"a.b", false},   {"Z", true},   {"-a", false}};
  // The failing rows cover a bad first character, a bad last one, a forbidden one in the middle
  // and the empty name; "a" and "Z" show that one letter can be both first and last.
  for (const auto& c : cases) EXPECT_EQ(MatchesNamePattern(c.name), c.match) << c.name;
}

TEST(AnonymizeTest, Table) {
  // Ten digits keep three at each end around the stars; the two-byte "t1" below is hidden
  // completely.
  EXPECT_EQ(AnonymizeTenantURN("zd:cn:vqk:1234567890:function:f:1"),
            "zd:cn:vqk:123****890:function:f:1");
  EXPECT_EQ(AnonymizeTenantURN("zd:cn:vqk:t1:function:f"), "zd:cn:vqk:****:function:f");
  EXPECT_EQ(AnonymizeTenantURN("zd:cn:vqk:1234567890:function"),
            "zd:cn:vqk:1234567890:function");  // 5 parts: unchanged
  // Only the part before the first slash is masked, so the function and version stay readable.
  EXPECT_EQ(AnonymizeTenantKey("1234567890/0-s-f/1"), "123****890/0-s-f/1");
  EXPECT_EQ(AnonymizeTenantKey("t1/0-s-f/1"), "****/0-s-f/1");
}

}  // namespace
}  // namespace taskweave::common::urnutils
