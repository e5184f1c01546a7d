/*
 * Checks how the frontend configuration is loaded and normalised. A table of JSON texts is written
 * to a temporary file and passed to LoadConfig with a callback that decides on the etcd password;
 * the cases then look at the defaults filled in, the exact error texts and the logged lines. Two
 * further tests call NormalizeRespTimeout and ComputeZone directly, without a file. Cases in one
 * process reuse the same path, so a text has to be loaded before the next one is written.
 */
#include "pkg/frontend-invoke/constant/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "test/support/logging/log_capture.h"

namespace taskweave::frontend_invoke::constant {
namespace {

namespace fs = std::filesystem;

// A minimal valid file with one member replaced or added: `extra` is spliced in after the
// required blocks, `runtime` and `http` replace theirs.
std::string File(const std::string& extra = "",
                 const std::string& runtime = R"({"host":"10.0.0.1"})",
                 const std::string& http = R"({"maxRequestBodySize":6})",
                 const std::string& etcd = R"({"servers":["127.0.0.1:2379"]})") {
  // The arguments are pasted in as raw JSON without escaping, so `runtime`, `etcd` and `http` must
  // each be a complete JSON value.
  std::string text = R"({"runtime":)" + runtime + R"(,"etcd":)" + etcd + R"(,"http":)" + http +
                     R"(,"slaQuota":100)";
  // `extra` is a list of members without a leading comma, such as "a":1. The comma is added only
  // when there is something to follow it, since a trailing comma is not valid JSON.
  if (!extra.empty()) text += "," + extra;
  return text + "}";
}

class ConfigFile : public ::testing::Test {
 protected:
  std::string Write(const std::string& text) {
    // One file per test process: ctest runs the cases of this suite at the same time.
    auto path = fs::path(::testing::TempDir()) /
                ("frontend-config-" + std::to_string(::getpid()) + ".json");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the path is handed out.
    std::ofstream(path) << text;
    return path.string();
  }
};

TEST_F(ConfigFile, DefaultsAndNormalisation) {
  struct Case {
    std::string name;
    std::string text;
    std::function<void(const Config&)> check;
  };
  const std::vector<Case> cases = {
      {"ports", File(),
       [](const Config& c) {
         // Of the three ports only this one has a default; the HTTP2 and gRPC ports stay empty
         // when the file does not name them.
         EXPECT_EQ(c.Runtime->Port, "32101");
         EXPECT_EQ(c.Runtime->HTTP2Port, "");
         EXPECT_EQ(c.Runtime->GrpcPort, "");
         EXPECT_EQ(c.Runtime->AZKey, "KUBERNETES_IO_AVAILABLEZONE");
         EXPECT_EQ(c.Runtime->AuthCheck, "true");
         EXPECT_EQ(c.Metrics->MetricsPort, "9099");
         EXPECT_EQ(c.Metrics->MetricsPath, "/metrics");
         EXPECT_FALSE(c.HTTPSEnable());
         EXPECT_FALSE(c.InvokeLimit.has_value());
         // The loaded value stays in the unit of the file, and the shift turns it into bytes: 6 <<
         // 20 = 6 * 1048576 = 6291456.
         EXPECT_EQ(c.HTTP->MaxRequestBodySize << 20, 6291456);
       }},
      {"empty port", File("", R"({"host":"10.0.0.1","port":"","grpcport":"7"})"),
       [](const Config& c) {
         // A port given as an empty string is treated like a missing one.
         EXPECT_EQ(c.Runtime->Port, "32101");
         EXPECT_EQ(c.Runtime->GrpcPort, "7");
       }},
      {"metrics port only", File(R"("metricsConfig":{"metricsport":"1234"})"),
       [](const Config& c) {
         // Defaults are filled in member by member: a given port does not suppress the default
         // path.
         EXPECT_EQ(c.Metrics->MetricsPort, "1234");
         EXPECT_EQ(c.Metrics->MetricsPath, "/metrics");
       }},
      {"ipv6 host", File("", R"({"host":"fe80::1"})"),
       [](const Config& c) { EXPECT_EQ(c.Runtime->Host, "fe80::1"); }},
      {"etcd files from mutual TLS",
       File(
           R"("mutualTLSConfig":{"tlsEnable":true,"rootCAFile":"/ca","moduleCertFile":"/crt","moduleKeyFile":"/key"})",
           R"({"host":"10.0.0.1"})", R"({"maxRequestBodySize":1})",
           R"({"servers":["a:1"],"sslEnable":true})"),
       [](const Config& c) {
         // The etcd block turns TLS on but names no files, so the three paths come from the mutual
         // TLS block.
         EXPECT_EQ(c.Etcd->CaFile, "/ca");
         EXPECT_EQ(c.Etcd->CertFile, "/crt");
         EXPECT_EQ(c.Etcd->KeyFile, "/key");
         EXPECT_TRUE(c.TLSEnable());
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = LoadConfig(Write(tc.text), [](const std::string&) { return Ok(); });
    ASSERT_TRUE(c) << c.error().Text();
    tc.check(*c);
  }
}

TEST(RespTimeout, Normalisation) {
  // Values that are not positive give 1200. Others get 300 added and are capped at 8640000:
  // 8639699 becomes 8639999, 8639700 reaches the cap exactly, and 9000000 is cut to it.
  const std::vector<std::pair<int64_t, int64_t>> cases = {
      {0, 1200}, {-5, 1200}, {1, 301}, {8639699, 8639999}, {8639700, 8640000}, {9000000, 8640000}};
  for (auto [in, want] : cases) EXPECT_EQ(NormalizeRespTimeout(in), want) << in;
  Config c;
  EXPECT_EQ(c.GetFrontendHTTPConfig(), std::chrono::seconds(1200));
}

TEST_F(ConfigFile, ValidationFailures) {
  // The last text is written out by hand because File() always puts in an etcd block. In the
  // second, a size of 0 counts as not set, hence the 'required' tag.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {File("", R"({"host":"frontend.local"})"),
       "Key: 'Config.Runtime.Host' Error:Field validation for 'Host' failed on the 'ip' tag"},
      {File("", R"({"host":"10.0.0.1"})", R"({"maxRequestBodySize":0})"),
       "Key: 'Config.HTTPConfig.MaxRequestBodySize' Error:Field validation for "
       "'MaxRequestBodySize' failed on the 'required' tag"},
      {R"({"runtime":{"host":"10.0.0.1"},"http":{"maxRequestBodySize":1},"slaQuota":1})",
       "Key: 'Config.EtcdConfig' Error:Field validation for 'EtcdConfig' failed on the "
       "'required' tag"},
  };
  for (const auto& [text, want] : cases) {
    // Declared inside the loop so that the count of one below belongs to this case alone.
    test::support::logging::LogCapture logs;
    auto c = LoadConfig(Write(text), [](const std::string&) { return Ok(); });
    ASSERT_FALSE(c) << text;
    EXPECT_EQ(c.error().Text(), want);
    EXPECT_EQ(logs.Count("initConfigData error: " + want), 1) << logs.Text();
  }
}

TEST_F(ConfigFile, EtcdPasswordCheck) {
  // Counts over both loads below: the final value of 1 means the first load asked once and the
  // second not at all.
  int calls = 0;
  auto refuse = [&](const std::string&) -> Status {
    ++calls;
    return Fail("wrong cipher text");
  };
  {
    test::support::logging::LogCapture logs;
    auto c = LoadConfig(Write(File("", R"({"host":"10.0.0.1"})", R"({"maxRequestBodySize":1})",
                                   R"({"servers":["a:1"],"password":"zz"})")),
                        refuse);
    ASSERT_FALSE(c);
    // The callback's error comes back unchanged; only the log line adds a prefix.
    EXPECT_EQ(c.error().Text(), "wrong cipher text");
    EXPECT_EQ(logs.Count("failed to decrypt etcd config with error wrong cipher text"), 1);
  }
  // Without a password (etcd without authentication) nothing is deciphered.
  auto c = LoadConfig(Write(File()), refuse);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(calls, 1);
}

TEST(Zone, FromVariable) {
  EXPECT_EQ(ComputeZone(nullptr), "defaultaz");
  EXPECT_EQ(ComputeZone(""), "defaultaz");
  std::string z255(255, 'a'), z300(300, 'b');
  EXPECT_EQ(ComputeZone(z255.c_str()), z255);
  // 255 characters are kept whole, but a longer value is cut to 254, so the two limits differ by
  // one.
  EXPECT_EQ(ComputeZone(z300.c_str()), std::string(254, 'b'));
}

}  // namespace
}  // namespace taskweave::frontend_invoke::constant
