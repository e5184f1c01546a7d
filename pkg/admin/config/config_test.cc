/*
 * Runs LoadConfig on files in a temporary directory, with a fake opener in place of the work key.
 * The fixture writes a JSON text and loads it; many of the texts are a fixed valid base with an
 * identity section appended. A table pairs texts with the exact error expected, and separate tests
 * cover defaults with opened secrets and a file that does not exist.
 */
#include "pkg/admin/config/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace taskweave::admin::config {
namespace {

namespace fs = std::filesystem;

// Secrets written as "sealed:<plain>" open; anything else does not.
Result<common::utils::SecretBuffer> FakeOpen(std::string_view cipher) {
  // substr stops at the end of the text, so one shorter than seven characters, such as "plain",
  // compares unequal instead of throwing. "sealed:k1" opens to "k1".
  if (cipher.substr(0, 7) != "sealed:") return Fail("cipher text is not valid");
  return common::utils::SecretBuffer(cipher.substr(7));
}

class AdminConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time from sharing, and removing, one
    // directory.
    dir_ = fs::path(::testing::TempDir()) / ("admin-config-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  Result<Config> Load(const std::string& text) {
    const auto path = dir_ / "config.json";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before LoadConfig reads it.
    std::ofstream(path) << text;
    return LoadConfig(path.string(), FakeOpen);
  }

  fs::path dir_;
};

// Object members without the braces or a trailing comma, so that With can either close the object
// or append to it. They satisfy every field required outside the apps.
constexpr char kServer[] =
    R"("server":{"port":8080,"read_timeout":10,"write_timeout":20,"body_limit":"10m"},)"
    R"("cli_version":"1.2.3")";

// The argument is one or more whole JSON members. The comma is added only when there is something
// to append, since a trailing one would be invalid JSON.
std::string With(const std::string& identity) {
  return std::string("{") + kServer + (identity.empty() ? "" : "," + identity) + "}";
}

// The rows fail at different stages: malformed text and a string port while decoding, missing or
// out-of-range fields in the validator, repeated ids, bad masks and secrets that do not open in
// the loop over the apps. A row must pass every stage before the one it aims at, which is why the
// bad mask row has a complete app with only its privilege too short.
TEST_F(AdminConfigTest, RequiredKeysAndAppsOverATable) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: loads
  };
  // A port written as 0 equals the field's default, so the 'required' rule reports it as missing.
  const std::string portRequired =
      "Key: 'Config.Server.Port' Error:Field validation for 'Port' failed on the 'required' tag";
  const Case cases[] = {
      {"minimal", With(""), ""},
      {"port 0",
       R"({"server":{"port":0,"read_timeout":10,"write_timeout":20,"body_limit":"1"},"cli_version":"v"})",
       portRequired},
      {"read_timeout 0",
       R"({"server":{"port":1,"write_timeout":20,"body_limit":"1"},"cli_version":"v"})",
       "Key: 'Config.Server.ReadTimeout' Error:Field validation for 'ReadTimeout' failed on the "
       "'required' tag"},
      {"write_timeout 0",
       R"({"server":{"port":1,"read_timeout":20,"body_limit":"1"},"cli_version":"v"})",
       "Key: 'Config.Server.WriteTimeout' Error:Field validation for 'WriteTimeout' failed on "
       "the 'required' tag"},
      {"empty body_limit",
       R"({"server":{"port":1,"read_timeout":1,"write_timeout":1,"body_limit":""},"cli_version":"v"})",
       "Key: 'Config.Server.BodyLimit' Error:Field validation for 'BodyLimit' failed on the "
       "'required' tag"},
      {"empty cli_version",
       R"({"server":{"port":1,"read_timeout":1,"write_timeout":1,"body_limit":"1"}})",
       "Key: 'Config.CLIVersion' Error:Field validation for 'CLIVersion' failed on the "
       "'required' tag"},
      {"port out of range",
       R"({"server":{"port":70000,"read_timeout":1,"write_timeout":1,"body_limit":"1"},"cli_version":"v"})",
       "Key: 'Config.Server.Port' Error:Field validation for 'Port' failed on the 'max' tag"},
      {"malformed", "{\"server\":", "unexpected end of JSON input"},
      {"string port",
       R"({"server":{"port":"80","read_timeout":1,"write_timeout":1,"body_limit":"1"},"cli_version":"v"})",
       "json: cannot unmarshal string into Go struct field Server.server.port of type uint64"},
      {"two apps",
       With(
           R"("identity":{"apps":[)"
           R"({"app_id":"a","app_secret":"sealed:k1","tenant_id":"t","business_id":"b","privilege":"1111"},)"
           R"({"app_id":"b","app_secret":"sealed:k2","tenant_id":"t2","business_id":"b2"}]})"),
       ""},
      {"undecipherable secret",
       With(
           R"("identity":{"apps":[{"app_id":"a","app_secret":"plain","tenant_id":"t","business_id":"b"}]})"),
       "failed to decipher the secret of app a: cipher text is not valid"},
      {"repeated app id",
       With(R"("identity":{"apps":[)"
            R"({"app_id":"a","app_secret":"sealed:k","tenant_id":"t","business_id":"b"},)"
            R"({"app_id":"a","app_secret":"sealed:k","tenant_id":"t","business_id":"b"}]})"),
       "repeated app id a"},
      {"app without tenant",
       With(R"("identity":{"apps":[{"app_id":"a","app_secret":"sealed:k","business_id":"b"}]})"),
       "Key: 'Config.Identity.Apps[0].TenantID' Error:Field validation for 'TenantID' failed on "
       "the 'required' tag"},
      {"bad mask",
       With(
           R"("identity":{"apps":[{"app_id":"a","app_secret":"sealed:k","tenant_id":"t","business_id":"b","privilege":"11"}]})"),
       "invalid privilege of app a: four characters of 0 and 1 expected"},
  };
  for (const auto& c : cases) {
    auto cfg = Load(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(cfg) << c.name << ": " << cfg.error().Text();
    } else {
      // ASSERT guards the error() call below, which needs a failed result. It also ends the whole
      // test, so the rows after one that loads unexpectedly do not run.
      ASSERT_FALSE(cfg) << c.name;
      EXPECT_EQ(cfg.error().Text(), c.error) << c.name;
    }
  }
}

TEST_F(AdminConfigTest, DefaultsAndDecipheredApps) {
  // The upper-case "SERVICE" must still match its key, and "unknown" must not fail the load.
  auto cfg = Load(With(
      R"("SERVICE":{"function_accessor":{"addr":"http://a:1","api_version":"/v1","timeout":3}},)"
      R"("mutualTLSConfig":{"tlsEnable":true},"unknown":1,)"
      R"("identity":{"apps":[)"
      R"({"app_id":"a","app_secret":"sealed:k1","tenant_id":"t","business_id":"b","product_id":"p","privilege":"0001"},)"
      R"({"app_id":"b","app_secret":"sealed:k2","tenant_id":"t2","business_id":"b2"}]})"));
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->Services.FunctionAccessor.Addr, "http://a:1");
  EXPECT_EQ(cfg->Services.FunctionAccessor.Timeout, 3u);
  EXPECT_FALSE(cfg->InvokeLimit.has_value());
  EXPECT_TRUE(cfg->TLSEnable());
  // Neither auth_window nor health_port is in the text, so both defaults show: 300 seconds become
  // 300000 milliseconds.
  EXPECT_EQ(cfg->AuthWindowMillis(), 300000);
  EXPECT_EQ(cfg->HealthPort(), 8090);
  ASSERT_EQ(cfg->Apps->Size(), 2u);
  const Credential* a = cfg->Apps->Find("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Secret, std::string_view("k1"));
  EXPECT_EQ(a->Privilege, "0001");
  EXPECT_EQ(a->ProductID, "p");
  const Credential* b = cfg->Apps->Find("b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Privilege, "0000");  // an app without a mask may do nothing
  EXPECT_EQ(cfg->Apps->Find("c"), nullptr);
  // The enciphered texts are not kept.
  for (const auto& app : cfg->Ident.Apps) EXPECT_TRUE(app.AppSecret.empty());
}

TEST_F(AdminConfigTest, MissingFileFails) {
  // Calls LoadConfig directly because the fixture's Load would create the file.
  auto cfg = LoadConfig((dir_ / "none.json").string(), FakeOpen);
  ASSERT_FALSE(cfg);
  EXPECT_NE(cfg.error().Text().find("no such file"), std::string::npos) << cfg.error().Text();
}

}  // namespace
}  // namespace taskweave::admin::config
