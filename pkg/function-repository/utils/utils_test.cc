/*
 * Checks the URN, time and cipher helpers against literal expected texts. The fixture installs a
 * known prefix and zone before each test and puts the system clock back afterwards. Work keys come
 * from a global test environment that fills gKeys before the first test runs. Failure cases also
 * count log lines, because the parsers and the decoder report the reason for a failure there.
 */
#include "pkg/function-repository/utils/utils.h"

#include <gtest/gtest.h>

#include "pkg/common/crypto/cipher.h"
#include "pkg/common/crypto/keystore.h"
#include "pkg/function-repository/config/config.h"
#include "test/support/keys/environment.h"
#include "test/support/logging/log_capture.h"

namespace taskweave::function_repository::utils {
namespace {

namespace keys = taskweave::test::support::keys;
using Clock = std::chrono::system_clock;

// Null until the environment below has been set up, so it may be read inside tests but not during
// static initialization.
const keys::Fixture* gKeys = nullptr;
// Registration happens while globals are initialized, before the tests start. GoogleTest takes
// ownership of the environment, so nothing here deletes it.
const auto* const kKeysEnv =
    ::testing::AddGlobalTestEnvironment(new keys::FixtureEnvironment("repo-utils", &gKeys));

class RepoUtils : public ::testing::Test {
 protected:
  // The URN tests read this configuration through GetConfig, so "zd" and "cn" are the first two
  // parts of their expected texts.
  void SetUp() override {
    config::Configs c;
    c.URN.Prefix = "zd";
    c.URN.Zone = "cn";
    config::SetConfig(std::move(c));
  }
  void TearDown() override { SetWallClock({}); }
};

TEST_F(RepoUtils, URNs) {
  struct Case {
    std::string got;
    const char* want;
  };
  // Cases with a product expect "t1@p1" or "t1@p", those without one a bare "t1". The composite
  // name "0-s-f" goes in unchanged, as its hyphens do not clash with the colon separator.
  const Case cases[] = {
      {BuildFunctionURN(config::GetConfig().URN, "vqk", "t1", "p1", "f1"),
       "zd:cn:vqk:t1@p1:function:f1"},
      {BuildFunctionVersionURN(config::GetConfig().URN, "vqk", "t1", "p1", "f1", "$latest"),
       "zd:cn:vqk:t1@p1:function:f1:$latest"},
      {BuildFunctionURN(config::GetConfig().URN, "vqk", "t1", "", "f1"),
       "zd:cn:vqk:t1:function:f1"},
      {BuildAliasURN(config::GetConfig().URN, "vqk", "t1", "", "0-s-f", "prod"),
       "zd:cn:vqk:t1:function:0-s-f:prod"},
      {BuildTriggerURN(config::GetConfig().URN, "vqk", "t1", "", "f1", "1"),
       "zd:cn:vqk:t1:function:f1:1"},
      {BuildLayerURN(config::GetConfig().URN, "vqk", "t1", "p", "base"),
       "zd:cn:vqk:t1@p:layer:base"},
      {BuildLayerVersionURN(config::GetConfig().URN, "vqk", "t1", "", "base", "3"),
       "zd:cn:vqk:t1:layer:base:3"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  auto seven = ParseTriggerInfoFromURN("zd:cn:vqk:t1@p1:function:f1:prod");
  ASSERT_TRUE(seven);
  EXPECT_EQ(seven->BusinessID, "vqk");
  EXPECT_EQ(seven->TenantInfo, "t1@p1");
  EXPECT_EQ(seven->FunctionName, "f1");
  EXPECT_EQ(seven->VerOrAlias, "prod");
  auto six = ParseTriggerInfoFromURN("zd:cn:vqk:t1:function:f1");
  ASSERT_TRUE(six);
  EXPECT_EQ(six->VerOrAlias, "");
  // Eight parts and one part lie outside the accepted counts of six and seven.
  EXPECT_FALSE(ParseTriggerInfoFromURN("zd:cn:vqk:t1:function:f1:1:x"));
  EXPECT_FALSE(ParseTriggerInfoFromURN("f1"));

  auto layer = ParseLayerVerInfoFromURN("zd:cn:vqk:t1:layer:base:12");
  ASSERT_TRUE(layer);
  EXPECT_EQ(layer->LayerName, "base");
  EXPECT_EQ(layer->LayerVersion, 12);
  test::support::logging::LogCapture logs;
  EXPECT_FALSE(ParseLayerVerInfoFromURN("zd:cn:vqk:t1:layer:base:x"));
  EXPECT_EQ(logs.Count("cannot parse layer version: strconv.Atoi: parsing \"x\": invalid syntax"),
            1);
  // Six parts are refused by the count check, before any number is parsed.
  EXPECT_FALSE(ParseLayerVerInfoFromURN("zd:cn:vqk:t1:layer:base"));
  EXPECT_EQ(InterceptNameAndVersionFromLayerURN("zd:cn:vqk:t1:layer:base:3"),
            (std::pair<std::string, std::string>{"base", "3"}));
  EXPECT_EQ(InterceptNameAndVersionFromLayerURN("zd:cn:vqk:t1:layer:base"),
            (std::pair<std::string, std::string>{}));

  EXPECT_EQ(RemoveServiceID("0-svc1-my-func"), "my-func");
  EXPECT_EQ(RemoveServiceID("0-svc1"), "");
  EXPECT_EQ(RemoveServiceID("my-func"), "my-func");
}

TEST_F(RepoUtils, RevisionIDsAndTimesOnAFixedClock) {
  // 2021-03-04T05:06:07Z
  const Clock::time_point base = Clock::from_time_t(1614834367);
  struct Case {
    Clock::duration after;
    const char* revision;
    const char* text;
  };
  // 120 ms loses its trailing zero in the id but not in the text, and 5 ms keeps its leading zeros
  // in both. 999999 microseconds must read 999; rounding would carry into the next second.
  const Case cases[] = {
      {std::chrono::milliseconds(120), "2021030405060712", "2021-03-04 05:06:07.120 UTC"},
      {{}, "20210304050607", "2021-03-04 05:06:07.000 UTC"},
      {std::chrono::milliseconds(5), "20210304050607005", "2021-03-04 05:06:07.005 UTC"},
      {std::chrono::microseconds(999999), "20210304050607999", "2021-03-04 05:06:07.999 UTC"},
  };
  for (const auto& c : cases) {
    // The instant is computed once and captured by value, so both calls below see the same time.
    SetWallClock([t = base + c.after] { return t; });
    EXPECT_EQ(GetUTCRevisionID(), c.revision);
    EXPECT_EQ(NowTimeF(), c.text);
  }
}

TEST_F(RepoUtils, EnvironmentsAreEnciphered) {
  // With the raw key the test can decipher the stored text itself and check its JSON, rather than
  // trust DecodeEnv to mirror EncodeEnv.
  const std::string key =
      gKeys->workKeys.workKeys.at(std::string(common::crypto::kStoredValueWorkKey));
  // Given with "b" first; the map orders its keys, so the JSON starts with "a".
  auto sealed = EncodeEnv(std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}});
  ASSERT_TRUE(sealed) << sealed.error().Text();
  EXPECT_EQ(*common::crypto::Decrypt(*sealed, key), R"({"a":"1","b":"2"})");
  auto back = DecodeEnv(*sealed);
  ASSERT_TRUE(back);
  EXPECT_EQ(**back, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));

  EXPECT_EQ(*common::crypto::Decrypt(*EncodeEnv(std::nullopt), key), "null");
  // An absent map survives the round trip as absent, while the empty text below decodes to a map
  // that is present and empty.
  EXPECT_FALSE(DecodeEnv(*EncodeEnv(std::nullopt))->has_value());
  auto empty = DecodeEnv("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE((*empty)->empty());

  test::support::logging::LogCapture logs;
  EXPECT_FALSE(DecodeEnv("not enciphered"));
  // One failed decode is logged twice, by DecryptETCDValue and then by DecodeEnv, with different
  // wording.
  EXPECT_EQ(logs.Count("failed to Decrypt ETCD value, error:"), 1);
  EXPECT_EQ(logs.Count("failed to decrypt ETCD info, error:"), 1);
  // A JSON array enciphers and deciphers without trouble, so the failure comes from reading it as
  // an object of variables.
  EXPECT_FALSE(DecodeEnv(*EncryptETCDValue("[1]")));
  EXPECT_EQ(logs.Count("failed to unmarshal env, error: "), 1);
  EXPECT_EQ(*DecryptETCDValue(*EncryptETCDValue("x")), "x");
}

}  // namespace
}  // namespace taskweave::function_repository::utils
