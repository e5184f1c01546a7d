// HTTP trigger specs made inside a transaction on real etcd: resource ids, methods, the three
// kinds of authentication, the app-id segment against an independent digest, the secret only
// enciphered and never logged, and a taken resource id.
#include "pkg/function-repository/service/http_trigger_spec.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "pkg/function-repository/config/config.h"
#include "pkg/function-repository/errmsg/errmsg.h"
#include "pkg/function-repository/storage/trigger_records.h"
#include "pkg/function-repository/utils/utils.h"
#include "test/support/keys/environment.h"
#include "test/support/logging/log_capture.h"
#include "test/support/repostore/repostore.h"

namespace taskweave::function_repository::service {
namespace {

namespace keys = ::taskweave::test::support::keys;
namespace rs = ::taskweave::test::support::repostore;

const keys::Fixture* gKeys = nullptr;
// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// environment, so it is not deleted here. The environment is handed the address of gKeys, which is
// why that pointer is declared first.
const auto* const gKeysEnv =
    ::testing::AddGlobalTestEnvironment(new keys::FixtureEnvironment("trigger_spec_test", &gKeys));

// The expected segment in CompletedSpecSecretAndURL repeats parts of this reference, so the two
// have to change together.
constexpr const char* kFuncID = "urn:zone1:vqk:t1:function:0-s1-f1:1";

// The first 12 hex digits of SHA-256 of text, from the openssl command line.
std::string OpensslDigest12(const std::string& text) {
  // The text stands between single quotes and so must not contain one. printf adds no newline,
  // which would change the digest, and -r puts the digest first on the output line, so the first
  // 12 characters are hex digits.
  const std::string cmd = "printf '%s' '" + text + "' | openssl dgst -sha256 -r";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  // An empty result stands for a failed start; the length check in CompletedSpecSecretAndURL turns
  // it into a clear test failure.
  if (p == nullptr) return {};
  char buf[128] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  return std::string(buf, n).substr(0, 12);
}

// Gives each test the record store of the base fixture, a fixed configuration and a valid spec to
// start from.
class TriggerSpecTest : public rs::RecordTest {
 protected:
  void SetUp() override {
    RecordTest::SetUp();
    config::Configs cfg;
    cfg.URN = {"urn", "zone1", ""};
    // Ends in "/" because the URL is built by plain joining, with nothing added after the prefix.
    cfg.Trigger.URLPrefix = "https://api.example/";
    config::SetConfig(cfg);
  }
  // Returns a new valid spec on each call. Tests need a fresh one for every Create, since creation
  // replaces the secret in the spec it is given.
  static model::HTTPTriggerSpec Spec() {
    model::HTTPTriggerSpec s;
    s.HTTPMethod = "GET/POST";
    s.ResourceID = "orders/list";
    s.AuthFlag = true;
    s.AppID = "app-1";
    s.AppSecret = "s3cr3t-value";
    return s;
  }
  // The transaction is never committed, so the many cases using the same resource id do not take
  // it from one another. An alias, when given, is used instead of the version.
  Result<std::shared_ptr<storage::HTTPTriggerEtcdSpec>> Create(model::HTTPTriggerSpec& s,
                                                               std::string_view version = "1",
                                                               std::string_view alias = "") {
    storage::Txn txn = storage::NewTxn(*store_.kv, ctx_);
    return CreateHTTPTriggerSpec(txn, s, "0-s1-f1", version, alias, kFuncID, "tid-1");
  }
};

// Each case changes the valid spec in one respect and names the expected code. Lengths are tested
// on both sides of the resource id limit, 256 and 257 bytes, and just above the limits for the app
// id and the secret.
TEST_F(TriggerSpecTest, SettingsTable) {
  struct Case {
    const char* what;
    std::function<void(model::HTTPTriggerSpec&)> change;
    int code;  // 0: accepted
  } cases[] = {
      {"defaults", [](auto&) {}, 0},
      {"resource id of 256 bytes", [](auto& s) { s.ResourceID = std::string(256, 'a'); }, 0},
      {"resource id of 257 bytes", [](auto& s) { s.ResourceID = std::string(257, 'a'); }, 4104},
      {"underscore", [](auto& s) { s.ResourceID = "a_b"; }, 4104},
      {"space", [](auto& s) { s.ResourceID = "a b"; }, 4104},
      {"empty", [](auto& s) { s.ResourceID = ""; }, errmsg::kResourceIDEmpty},
      {"leading /", [](auto& s) { s.ResourceID = "/a"; }, 4104},
      {"trailing /", [](auto& s) { s.ResourceID = "a/"; }, 4104},
      {"doubled /", [](auto& s) { s.ResourceID = "a//b"; }, 4104},
      {". segment", [](auto& s) { s.ResourceID = "a/./b"; }, 4104},
      {".. segment", [](auto& s) { s.ResourceID = "a/../b"; }, 4104},
      {"dots inside a segment", [](auto& s) { s.ResourceID = "v1.2/x..y"; }, 0},
      {"GET/GET", [](auto& s) { s.HTTPMethod = "GET/GET"; }, 0},
      {"all four", [](auto& s) { s.HTTPMethod = "DELETE/GET/POST/PUT"; }, 0},
      {"lower case", [](auto& s) { s.HTTPMethod = "get"; }, 4104},
      {"PATCH", [](auto& s) { s.HTTPMethod = "PATCH"; }, 4104},
      {"trailing /", [](auto& s) { s.HTTPMethod = "GET/"; }, 4104},
      {"no method", [](auto& s) { s.HTTPMethod = ""; }, 4104},
      {"signed without app id", [](auto& s) { s.AppID = ""; }, 4104},
      {"app id of 33 bytes", [](auto& s) { s.AppID = std::string(33, 'i'); }, 4104},
      {"signed without secret", [](auto& s) { s.AppSecret = ""; }, 4104},
      {"secret of 257 bytes", [](auto& s) { s.AppSecret = std::string(257, 'k'); }, 4104},
      {"another algorithm: app id not examined",
       [](auto& s) {
         // Not the default algorithm, so the empty app id goes unnoticed while the secret from
         // Spec() is still enciphered.
         s.AuthAlgorithm = "HMAC-SHA1";
         s.AppID = "";
       },
       0},
      {"unsigned: nothing examined",
       [](auto& s) {
         s.AuthFlag = false;
         // 40 bytes would exceed the limit of 32 for a signed trigger; with the flag off the
         // length is not looked at.
         s.AppID = std::string(40, 'i');
         s.AuthAlgorithm = "x";
       },
       0},
      {"no version", [](auto&) {}, errmsg::kVersionOrAliasEmpty},
  };
  for (const auto& c : cases) {
    model::HTTPTriggerSpec s = Spec();
    c.change(s);
    // The version is an argument of Create and not a field of the spec, so this case is recognised
    // by its label. Renaming the label in the table would break it.
    const bool noVersion = std::string(c.what) == "no version";
    auto out = Create(s, noVersion ? "" : "1");
    if (c.code == 0) {
      ASSERT_TRUE(out) << c.what << ": " << out.error().Text();
      continue;
    }
    ASSERT_FALSE(out) << c.what;
    EXPECT_EQ(out.error().CodeOr(0), c.code) << c.what << ": " << out.error().Text();
    // Refusals made while parsing share one general text that hides the reason. Cases with another
    // code come from the lookup before it and are compared by code alone.
    if (c.code == 4104) {
      EXPECT_EQ(out.error().Text(), "invalid httpspec in request. check input parameters");
    }
  }
}

TEST_F(TriggerSpecTest, CompletedSpecSecretAndURL) {
  // Started before the first creation, so the search for the secret at the end covers the accepted
  // specs as well as the refused one.
  test::support::logging::LogCapture logs;
  model::HTTPTriggerSpec s = Spec();
  auto out = Create(s);
  ASSERT_TRUE(out) << out.error().Text();
  const std::string segment = "urn:zone1:vqk:function:" + OpensslDigest12(kFuncID) + ":0-s1-f1:1";
  // Catches a missing or failing openssl command before the digest is compared, as an empty digest
  // would otherwise look like a fault in BuildAppID.
  ASSERT_EQ(OpensslDigest12(kFuncID).size(), 12u);
  EXPECT_EQ(*BuildAppID(config::GetConfig().URN, kFuncID), segment);
  EXPECT_EQ((*out)->TriggerURL, "https://api.example/" + segment + "/orders/list");
  EXPECT_EQ((*out)->AuthAlgorithm, "HMAC-SHA256");
  EXPECT_EQ(s.TriggerSpec.FuncID, kFuncID);
  EXPECT_EQ(s.TriggerSpec.TriggerID, "tid-1");
  // Being different from the plain text is not enough, so the stored value is also deciphered and
  // must give the secret back.
  EXPECT_NE((*out)->AppSecret, "s3cr3t-value");
  auto plain = utils::DecryptETCDValue((*out)->AppSecret);
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(*plain, "s3cr3t-value");
  // A new spec is needed because s already holds the enciphered secret.
  model::HTTPTriggerSpec again = Spec();
  auto second = Create(again);
  ASSERT_TRUE(second);
  EXPECT_NE((*second)->AppSecret, (*out)->AppSecret);  // a fresh nonce each time

  // Another tenant of the same function name and version gets another segment.
  auto other = BuildAppID(config::GetConfig().URN, "urn:zone1:vqk:t2:function:0-s1-f1:1");
  ASSERT_TRUE(other);
  EXPECT_NE(*other, segment);
  // The reference stops after the business part, so it cannot be parsed and no segment may be made
  // from it.
  EXPECT_FALSE(BuildAppID(config::GetConfig().URN, "urn:zone1:vqk"));

  // A refused secret is masked in logs and errors.
  model::HTTPTriggerSpec longSecret = Spec();
  // 12 + 250 = 262 bytes, above the limit of 256. It begins with the text searched for below, so a
  // leak of even its start would be found.
  longSecret.AppSecret = "s3cr3t-value" + std::string(250, 'k');
  EXPECT_FALSE(Create(longSecret));
  EXPECT_EQ(logs.Text().find("s3cr3t-value"), std::string::npos);
  EXPECT_NE(logs.Text().find("invalid appSecret: ****"), std::string::npos);
}

TEST_F(TriggerSpecTest, TakenResourceIDOnOneVersionOnly) {
  // Stores a trigger under version "1" first, so that the creations below have something to
  // collide with.
  ASSERT_TRUE(InTxn([](storage::Txn& txn) {
    storage::HTTPTriggerEtcdSpec taken;
    taken.ResourceID = "orders/list";
    return taken.Save(txn, "0-s1-f1", "1");
  }));
  model::HTTPTriggerSpec s = Spec();
  auto repeated = Create(s);
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().CodeOr(0), 4124);
  EXPECT_EQ(repeated.error().Text(), "trigger path is repeated. check input parameters");
  model::HTTPTriggerSpec onAlias = Spec();
  // The alias replaces the version in the lookup, so the path is looked for under "prod" and is
  // free although version "1" has it.
  EXPECT_TRUE(Create(onAlias, "1", "prod"));
  model::HTTPTriggerSpec onOther = Spec();
  // Version "2" has its own set of resource ids, so the same path is accepted there.
  EXPECT_TRUE(Create(onOther, "2"));
}

}  // namespace
}  // namespace taskweave::function_repository::service
