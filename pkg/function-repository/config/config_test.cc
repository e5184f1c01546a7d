/*
 * Tests configuration loading at two levels. The first test edits a valid JSON document, passes
 * its text to LoadConfig and checks either the loaded values or the exact error text. The second
 * puts files on disk and runs InitConfig on them, checking the log line that each failing step
 * leaves and then that a good file becomes the process's configuration. Both build on the same
 * base document, so a change to it reaches both tests.
 */
#include "pkg/function-repository/config/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "test/support/logging/log_capture.h"

namespace taskweave::function_repository::config {
namespace {

using nlohmann::json;

// Returns a fresh document that passes validation, so a failing case fails through its own edit.
// The unknownKey entry shows that a key without a field is accepted, and the absent "env" record
// that it may be left out.
json Base() {
  return json::parse(R"({
    "etcd": {"servers": ["127.0.0.1:2379"], "sslEnable": false},
    "function": {"default": {"version": "$latest", "envPrefix": "RUNTIME_", "timeout": 60},
                 "package": {"zipFileSizeMaxMB": 500, "ioReadTimeout": 300},
                 "versionMax": 16, "aliasMax": 10, "layerMax": 5},
    "trigger": {"urlPrefix": "https://gw.example:8443/trigger",
                "type": [{"sourceProvider": "x", "effect": "y", "action": "z"}]},
    "bucket": [{"bucketId": "bk", "businessId": "vqk", "appId": "a", "appSecret": "s",
                "url": "http://127.0.0.1:9000", "writable": 1, "description": "d"}],
    "runtimeType": ["python3.9"], "compatibleRuntimeType": ["python3.9"],
    "fileServer": {"storageType": "s3", "s3": {"endpoint": "127.0.0.1:9000"}},
    "urn": {"prefix": "zd", "zone": "cn", "resourceType": "function"},
    "server": {"port": 8080},
    "mutualTLSConfig": {"tlsEnable": false, "rootCAFile": "/ca.pem", "moduleCertFile": "/c.pem",
                        "moduleKeyFile": "/k.pem"},
    "unknownKey": {"anything": 1}
  })");
}

// The expected error is compared as a whole, so a failing row also proves that no other rule
// reported anything.
TEST(RepoConfig, EdgesOfTheRules) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    const char* error;  // nullptr: loads
    std::function<void(const Configs&)> check;
  };
  const Case cases[] = {
      {"base", [](json&) {}, nullptr,
       [](const Configs& c) {
         EXPECT_EQ(c.Server.Port, 8080u);
         EXPECT_EQ(c.Function.Default.Timeout, 60);
         // The base names a rootCAFile, yet the etcd path stays empty because "sslEnable" is
         // false.
         EXPECT_EQ(c.Etcd.CaFile, "");
       }},
      {"negative timeout", [](json& j) { j["function"]["default"]["timeout"] = -5; }, nullptr,
       [](const Configs& c) { EXPECT_EQ(c.Function.Default.Timeout, 900); }},
      {"zero timeout", [](json& j) { j["function"]["default"]["timeout"] = 0; }, nullptr,
       [](const Configs& c) { EXPECT_EQ(c.Function.Default.Timeout, 900); }},
      {"largest timeout", [](json& j) { j["function"]["default"]["timeout"] = 8640000; }, nullptr,
       [](const Configs& c) { EXPECT_EQ(c.Function.Default.Timeout, 8640000); }},
      {"timeout above", [](json& j) { j["function"]["default"]["timeout"] = 8640001; }, nullptr,
       [](const Configs& c) { EXPECT_EQ(c.Function.Default.Timeout, 8640000); }},
      {"etcd over TLS takes the module's files",
       [](json& j) {
         // The paths are taken from mutualTLSConfig even though its own "tlsEnable" is false, and
         // the CaFile given under "etcd" has no effect.
         j["etcd"]["sslEnable"] = true;
         j["etcd"]["CaFile"] = "/ignored";
       },
       nullptr,
       [](const Configs& c) {
         EXPECT_EQ(c.Etcd.CaFile, "/ca.pem");
         EXPECT_EQ(c.Etcd.CertFile, "/c.pem");
         EXPECT_EQ(c.Etcd.KeyFile, "/k.pem");
       }},
      {"local without s3",
       [](json& j) {
         // Replacing the whole record drops "s3", whose endpoint is required even when the storage
         // type is "local".
         j["fileServer"] = json{{"storageType", "local"}};
       },
       "fileServer.s3.endpoint: non zero value required",
       {}},
      {"no read timeout",
       [](json& j) { j["function"].erase("package"); },
       "function.package.ioReadTimeout: non zero value required",
       {}},
      {"writable 2",
       [](json& j) { j["bucket"][0]["writable"] = 2; },
       "bucket.0.writable: 2 does not validate as in(0|1)",
       {}},
      {"writable 0", [](json& j) { j["bucket"][0]["writable"] = 0; }, nullptr, {}},
      {"writable absent", [](json& j) { j["bucket"][0].erase("writable"); }, nullptr, {}},
      {"url prefix",
       [](json& j) { j["trigger"]["urlPrefix"] = "not a url"; },
       "trigger.urlPrefix: not a url does not validate as url",
       {}},
      {"empty url prefix", [](json& j) { j["trigger"]["urlPrefix"] = ""; }, nullptr, {}},
      {"host and port url",
       [](json& j) { j["trigger"]["urlPrefix"] = "gw.example:8443"; },
       nullptr,
       {}},
      {"empty runtimes",
       [](json& j) { j["runtimeType"] = json::array(); },
       "runtimeType: non zero value required",
       {}},
      {"no etcd", [](json& j) { j.erase("etcd"); }, "etcd.servers: non zero value required", {}},
      {"several failures sorted",
       [](json& j) {
         // The prefix has 17 characters against a limit of 16, and the version 33 against 32. The
         // messages are joined by ";" in path order, so "function" precedes "urn" although "urn"
         // is edited first. The emptied appId adds no message.
         j["urn"]["prefix"] = "seventeen-chars-x";
         j["bucket"][0]["appId"] = "";
         j["function"]["default"]["version"] = std::string(33, 'v');
       },
       "function.default.version: vvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv does not validate as "
       "stringlength(1|32);urn.prefix: seventeen-chars-x does not validate as stringlength(1|16)",
       {}},
      {"bucket secret never in the text",
       [](json& j) { j["bucket"][0]["appSecret"] = std::string(256, 's'); },
       "bucket.0.appSecret: does not validate as stringlength(1|255)",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json j = Base();
    c.change(j);
    // Going back through text makes each case pass the decoder as well as the validator.
    auto loaded = LoadConfig(j.dump());
    if (c.error != nullptr) {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().Text(), c.error);
      continue;
    }
    // The streamed text is evaluated only when the assertion fails, so error() is not touched on a
    // loaded result.
    ASSERT_TRUE(loaded) << loaded.error().Text();
    // A row with {} holds an empty std::function, which would throw if it were called.
    if (c.check) c.check(*loaded);
  }
}

TEST(RepoConfig, InitConfigReportsEachStep) {
  // The process id keeps test processes running at the same time out of each other's files.
  const auto dir =
      std::filesystem::temp_directory_path() / ("repo-config-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto write = [&](const std::string& name, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the path is returned.
    std::ofstream(dir / name) << text;
    return (dir / name).string();
  };
  struct Case {
    std::string path;
    const char* line;
  };
  json bad = Base();
  // This still decodes, so the failure comes from validation and not from the unmarshal step
  // before it.
  bad["runtimeType"] = json::array();
  const Case cases[] = {
      {(dir / "absent.json").string(), "failed to read config, filename: "},
      {write("broken.json", "{"), "failed to unmarshal config, configPath: "},
      {write("invalid.json", bad.dump()),
       "failed to validate config, err: runtimeType: non zero value required"},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps the count of 1 from including lines of earlier cases.
    test::support::logging::LogCapture logs;
    EXPECT_FALSE(InitConfig(c.path));
    EXPECT_EQ(logs.Count(c.line), 1) << logs.Text();
  }
  json secret = Base();
  secret["bucket"][0]["appSecret"] = "very-secret-value";
  test::support::logging::LogCapture logs;
  ASSERT_TRUE(InitConfig(write("good.json", secret.dump())));
  EXPECT_EQ(GetConfig().URN.Prefix, "zd");
  EXPECT_EQ(logs.Count("very-secret-value"), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace taskweave::function_repository::config
