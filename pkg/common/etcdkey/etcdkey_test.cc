/*
 * Checks that instance keys survive building and parsing, and that masking hides the intended part
 * and nothing else. The tables pair each input with its exact result, including keys one part too
 * short or too long.
 */
#include "pkg/common/etcdkey/etcdkey.h"

#include <gtest/gtest.h>

namespace taskweave::common::etcdkey {
namespace {

TEST(WorkerInstanceKeyTest, BuildsAndParsesBack) {
  WorkerInstanceKey k{"instance", "vqk", "t1", "0-s-f", "$latest", "az1", "id1"};
  const std::string text = k.String();
  EXPECT_EQ(text, "/zd/instance/business/vqk/tenant/t1/function/0-s-f/version/$latest/az1/id1");
  WorkerInstanceKey back;
  ASSERT_TRUE(back.ParseFrom(text));
  // Comparing the rebuilt text covers all seven fields at once, since each of them is part of it.
  EXPECT_EQ(back.String(), text);
  EXPECT_EQ(back.Zone, "az1");
  EXPECT_EQ(back.Instance, "id1");
}

TEST(WorkerInstanceKeyTest, ParseTable) {
  struct Case {
    std::string key;
    bool ok;
    std::string tenant;  // when ok
  } cases[] = {
      {"/zd/instance/business/vqk/tenant/t1/function/f/version/1/az/id", true, "t1"},
      // The fixed words are not checked.
      {"/x/workers/y/b/z/t2/w/f/v/1/az/id", true, "t2"},
      {"/zd/instance/business/vqk/tenant/t1/function/f/version/1/az", false, ""},       // 12
      {"/zd/instance/business/vqk/tenant/t1/function/f/version/1/az/id/x", false, ""},  // 14
      {"", false, ""},
  };
  for (const auto& c : cases) {
    // The preset TypeKey shows whether a failed parse touched the record.
    WorkerInstanceKey k{"keep", "", "", "", "", "", ""};
    auto st = k.ParseFrom(c.key);
    EXPECT_EQ(st.has_value(), c.ok) << c.key;
    if (c.ok) {
      EXPECT_EQ(k.TenantID, c.tenant);
    } else {
      EXPECT_EQ(st.error().Text(), "failed to parse etcd key from " + c.key);
      EXPECT_EQ(k.TypeKey, "keep");  // unchanged
    }
  }
}

// String does not escape, so "t/1" splits in two and the key has 14 parts instead of 13.
TEST(WorkerInstanceKeyTest, SlashInAFieldMakesAnUnparsableKey) {
  WorkerInstanceKey k{"instance", "vqk", "t/1", "f", "1", "az", "id"};
  WorkerInstanceKey back;
  EXPECT_FALSE(back.ParseFrom(k.String()));
}

// Each input goes through both maskers, also the one meant for the other layout, to pin that they
// go by position alone: in the "/repo" row, part 6 is "0-s-f", because the empty part between the
// double slashes counts as part 5.
TEST(AnonymizeTest, Table) {
  struct Case {
    std::string in, common, metadata;
  } cases[] = {
      {"/zd/instance/business/vqk/tenant/1234567890/function/f/version/1/az/id",
       "/zd/instance/business/vqk/tenant/123****890/function/f/version/1/az/id",
       "/zd/instance/business/****/tenant/1234567890/function/f/version/1/az/id"},
      {"/zd/instance/business/vqk/tenant/abc/function/f",
       "/zd/instance/business/vqk/tenant/****/function/f",
       "/zd/instance/business/****/tenant/abc/function/f"},
      {"/repo/FunctionStatus/vqk/tenant0001//0-s-f/1/",
       "/repo/FunctionStatus/vqk/tenant0001//****/1/",
       "/repo/FunctionStatus/vqk/ten****001//0-s-f/1/"},
      {"/a/b/c/d/e", "/a/b/c/d/e", "/a/b/c/****/e"},  // 6 parts: common unchanged
      {"/a/b/c", "/a/b/c", "/a/b/c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AnonymizeTenantCommonEtcdKey(c.in), c.common) << c.in;
    EXPECT_EQ(AnonymizeTenantFunctionMetadataEtcdKey(c.in), c.metadata) << c.in;
  }
  // Seven bytes is the shortest id that shows its ends, and just the "4" is hidden; six bytes or
  // none give the bare mask.
  EXPECT_EQ(Anonymize("1234567"), "123****567");
  EXPECT_EQ(Anonymize("123456"), "****");
  EXPECT_EQ(Anonymize(""), "****");
}

}  // namespace
}  // namespace taskweave::common::etcdkey
