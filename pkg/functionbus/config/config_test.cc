/*
 * Tests the normalisation rules, the loading of a task file, the address check and the password
 * decryption. Loading runs against real files in a temporary directory but with an injected
 * environment lookup, so HOST_IP and POD_IP do not depend on the machine. Log lines are captured
 * and counted where their wording is part of what is tested.
 */
#include "pkg/functionbus/config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "pkg/common/crypto/cipher.h"
#include "test/support/keys/keys.h"
#include "test/support/logging/log_capture.h"

namespace taskweave::functionbus::config {
namespace {

namespace twlog = taskweave::test::support::logging;
namespace keys = taskweave::test::support::keys;
namespace logger = taskweave::common::logger;
using namespace std::chrono_literals;

// Owns a directory under /tmp and deletes it with its contents on destruction, so a path returned
// by File is usable only while the object lives.
struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/fbconfig.XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string File(const std::string& name, const std::string& content) const {
    std::string p = path + "/" + name;
    // The stream is a temporary, closed by the end of the statement, so the content is on file
    // when the path is returned.
    std::ofstream(p) << content;
    return p;
  }
  std::string path;
};

TEST(ConfCheck, NormalisesDurationsAndCounts) {
  struct Case {
    std::int64_t call, ttl, external;
    std::int32_t maxWait;
    std::int64_t wantCall, wantTTL, wantExternal;
    std::int32_t wantMaxWait;
  };
  // Call timeouts: 1 + 5100 gives 5101, 9000000 exceeds the cap and becomes 8640000, and 8634900 +
  // 5100 lands exactly on it. For the external lifetime 8640000 is the last accepted value, and
  // 8640001 falls back to 86400.
  const Case cases[] = {
      {1, 30, 8640000, 5, 5101, 30, 8640000, 5},
      {9000000, 0, 8640001, 0, 8640000, 900, 86400, 1000},
      {0, -1, 0, -3, 6000, 900, 86400, 1000},
      {-5, 1, 1, 1, 6000, 1, 1, 1},
      {8634900, 900, 86400, 1000, 8640000, 900, 86400, 1000},
  };
  // Created before the loop, so the counts below cover all five rows together.
  twlog::LogCapture capture;
  for (const auto& c : cases) {
    Config conf;
    conf.CallTimeout = c.call;
    conf.FutureTTL = c.ttl;
    conf.ExternalFutureTTL = c.external;
    conf.MaxWaitFutureCnt = c.maxWait;
    ConfCheck(conf, logger::GetLogger());
    EXPECT_EQ(conf.CallTimeout, c.wantCall) << c.call;
    EXPECT_EQ(conf.CallTimeoutDuration, std::chrono::seconds(c.wantCall)) << c.call;
    EXPECT_EQ(conf.FutureTTLDuration, std::chrono::seconds(c.wantTTL)) << c.ttl;
    EXPECT_EQ(conf.ExternalFutureTTL, c.wantExternal) << c.external;
    EXPECT_EQ(conf.MaxWaitFutureCnt, c.wantMaxWait) << c.maxWait;
  }
  // Rows two and three, with 0 and -1, take the default. The trailing space belongs to the logged
  // text.
  EXPECT_EQ(capture.Count("set default future_ttl, DefaultFutureTTL: 900000000000 "), 2);
  EXPECT_EQ(capture.Count("set future_ttl, FutureTTL: 30"), 1);
  // Again rows two and three: 8640001 lies just above the range and 0 just below it.
  EXPECT_EQ(capture.Count("set external_future_ttl to default value, DefaultExternalFutureTTL: "
                          "86400"),
            2);
  EXPECT_EQ(capture.Count("set external_future_ttL, ExternalFutureTTL: 8640000"), 1);
  // Only row two matches, since row three logs its own count, -3, in the same message.
  EXPECT_EQ(capture.Count("invalid max_wait_future_cnt set to default, MaxSingleWaitFutureCnt: "
                          "%!s(int32=0), DefaultMaxSingleWaitFutureCnt: 1000 %!d(MISSING)"),
            1);
}

// Gives each test a valid log configuration and a loader, so that a test only supplies the task
// file and, if need be, other addresses.
class ConfigInit : public ::testing::Test {
 protected:
  void SetUp() override {
    // Places the logs inside the temporary directory, under an absolute path, so they vanish with
    // it.
    logConfig_ =
        dir_.File("log.json", R"({"filepath":")" + dir_.path + R"(/logs","level":"INFO"})");
  }
  Result<TaskConfig> Load(const std::string& body,
                          std::map<std::string, std::string> env = {{"HOST_IP", "10.0.0.1"},
                                                                    {"POD_IP", "10.0.0.2"}}) {
    InitOptions opts;
    // The map is captured by value, so the lookup owns its data. A missing name reads as empty, as
    // InitOptions requires.
    opts.getenv = [env](const char* name) {
      auto it = env.find(name);
      return it == env.end() ? std::string() : it->second;
    };
    return Init(dir_.File("task.json", body), logConfig_, opts);
  }
  TempDir dir_;
  std::string logConfig_;
};

// The upper-case "CALL_TIMEOUT" shows that letter case is ignored, and "unknown" that extra keys
// do no harm. "external_future_ttl" is left out, so its default of 86400 is expected.
TEST_F(ConfigInit, ReadsTheFileAndOpensTheTaskLog) {
  auto loaded = Load(R"({"busstorageconfig":{"storagetype":"redis",
      "redisclientconfig":{"server_addr":"127.0.0.1:6379","server_mode":"single",
      "server_enable_tls":true}},
      "CALL_TIMEOUT":1,"future_ttl":30,"max_wait_future_cnt":7,"unknown":1})");
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(loaded->Conf.BusStorageConfig.StorageType, "redis");
  EXPECT_EQ(loaded->Conf.BusStorageConfig.RedisClientConfig.ServerAddr, "127.0.0.1:6379");
  EXPECT_TRUE(loaded->Conf.BusStorageConfig.RedisClientConfig.ServerEnableTLS);
  EXPECT_EQ(loaded->Conf.CallTimeoutDuration, 5101s);
  EXPECT_EQ(loaded->Conf.FutureTTLDuration, 30s);
  EXPECT_EQ(loaded->Conf.ExternalFutureTTL, 86400);
  EXPECT_EQ(loaded->Conf.MaxWaitFutureCnt, 7);
  EXPECT_EQ(loaded->HostIP, "10.0.0.1");
  EXPECT_EQ(loaded->PodIP, "10.0.0.2");
  ASSERT_NE(loaded->Log, nullptr);
  EXPECT_TRUE(std::filesystem::exists(dir_.path + "/logs"));
}

TEST_F(ConfigInit, Failures) {
  // Both addresses are valid here, so only the truncated text can cause the error.
  EXPECT_EQ(Load("{", {{"HOST_IP", "10.0.0.1"}, {"POD_IP", "10.0.0.2"}}).error().Text(),
            "unexpected end of JSON input");
  EXPECT_EQ(Load("{}", {{"HOST_IP", "node-a"}, {"POD_IP", "10.0.0.2"}}).error().Text(),
            "get HostIP error");
  // "::1" is accepted as the host address, which lets the check go on to the empty POD_IP.
  EXPECT_EQ(Load("{}", {{"HOST_IP", "::1"}, {"POD_IP", ""}}).error().Text(), "get podIP error");
  // The default options use the real environment, which does not matter because the missing file
  // ends Init before the addresses are read.
  auto missing = Init(dir_.path + "/none.json", logConfig_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + dir_.path + "/none.json: no such file or directory");
  // A log configuration that fails validation stops before the file is read.
  std::string badLog = dir_.File("badlog.json", R"({"filepath":"relative/dir"})");
  EXPECT_FALSE(Init(dir_.path + "/none.json", badLog));
}

TEST(IsIPAddress, Forms) {
  for (const char* ok : {"10.0.0.5", "0.0.0.0", "::1", "fe80::1", "::ffff:10.0.0.1"}) {
    EXPECT_TRUE(IsIPAddress(ok)) << ok;
  }
  // A host name, three parts, a part above 255, a leading zero, a trailing space and a zone suffix
  // are all refused; nothing is trimmed or resolved.
  for (const char* bad :
       {"", "node-a", "10.0.0", "10.0.0.256", "010.0.0.1", "10.0.0.1 ", "fe80::1%eth0"}) {
    EXPECT_FALSE(IsIPAddress(bad)) << bad;
  }
}

// Seals a text under the fixture's configuration key and expects it back. The key fixture is
// written and exported first, because GetRedisPassword looks the key up itself.
TEST(GetRedisPassword, DecryptsWithTheConfigurationWorkKey) {
  TempDir dir;
  auto fixture = keys::WriteFixture(dir.path);
  ASSERT_TRUE(fixture) << fixture.error().Text();
  keys::ExportEnvironment(*fixture);
  auto sealed = taskweave::common::crypto::Encrypt("s3cret", fixture->ConfigWorkKey());
  ASSERT_TRUE(sealed);
  EXPECT_EQ(GetRedisPassword(*sealed), "s3cret");

  // The key is still available, so a malformed text reaches the decryption branch: the result is
  // empty and one error line is logged.
  twlog::LogCapture capture;
  EXPECT_EQ(GetRedisPassword("00ff:not-hex"), "");
  EXPECT_EQ(capture.Count("failed to decrypt workKey, err: "), 1);
}

}  // namespace
}  // namespace taskweave::functionbus::config
