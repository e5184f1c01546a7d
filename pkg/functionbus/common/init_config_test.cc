/*
 * Exercises InitConfig end to end: a test writes a JSON body to a temporary file, loads it into a
 * context of its own and inspects the record, the printed lines and the error text. The last test
 * covers how the context takes over the durations of a task configuration. The rate limiter's
 * settings are read without a context, so they are not isolated between fixtures as the record is.
 */
#include "pkg/functionbus/common/init_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pkg/common/ratelimit/ratelimit.h"

namespace taskweave::functionbus::common {
namespace {

// Owns a temporary directory, a context with fixed addresses, and the lines that the context
// prints. The print callback keeps a pointer to this object, so it must not change its address;
// the unique_ptr member and the declared destructor already rule out copying and moving.
struct Fixture {
  Fixture() {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/fbcommon.XXXXXX";
    dir = mkdtemp(tmpl);
    BusContextOptions opts;
    opts.env = Environment{"10.0.0.1", "10.0.0.2", "node", "node-1"};
    opts.print = [this](std::string_view line) { printed.emplace_back(line); };
    ctx = std::make_unique<BusContext>(std::move(opts));
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
  Status Load(const std::string& body) {
    std::string p = dir + "/config.json";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before InitConfig reads it.
    std::ofstream(p) << body;
    return InitConfig(p, *ctx);
  }
  std::string dir;
  std::vector<std::string> printed;
  std::unique_ptr<BusContext> ctx;
};

// Only a member, without the outer braces, so that tests can join further keys to it.
constexpr const char* kEtcd = R"("etcd":{"servers":["127.0.0.1:2379"]})";

TEST(InitConfig, FileKeysReplaceCommandLineValuesInAnyCase) {
  struct Case {
    std::string key;
    std::string want;
  };
  // Three spellings differ only in letter case and replace the value; "grpc_port" has an extra
  // underscore, so it is an unknown key and 6000 stays.
  const Case cases[] = {
      {"GRPCPort", "7000"}, {"grpcport", "7000"}, {"GRPCPORT", "7000"}, {"grpc_port", "6000"}};
  for (const auto& c : cases) {
    Fixture f;
    f.ctx->MainConfig().GRPCPort = "6000";  // as the command line wrote it
    f.ctx->MainConfig().TCPPort = "6001";
    ASSERT_TRUE(f.Load(std::string("{") + kEtcd + R"(,")" + c.key + R"(":"7000"})"));
    EXPECT_EQ(f.ctx->MainConfig().GRPCPort, c.want) << c.key;
    // Neither key is in the file: the port keeps its command-line value and the interval its
    // default.
    EXPECT_EQ(f.ctx->MainConfig().TCPPort, "6001");
    EXPECT_EQ(f.ctx->MainConfig().RuntimeHeartbeatInterval, 1000);
  }
}

// The etcd section names x, y and z as its own files, so the test shows that the mutual TLS paths
// win over values that are present, not just over empty ones.
TEST(InitConfig, SslEnableTakesTheMutualTLSFiles) {
  Fixture f;
  ASSERT_TRUE(f.Load(R"({"etcd":{"servers":["a:1"],"sslEnable":true,"CaFile":"x","CertFile":"y",
      "KeyFile":"z"},"mutualTLSConfig":{"tlsEnable":true,"rootCAFile":"/ca.pem",
      "moduleCertFile":"/cert.pem","moduleKeyFile":"/key.pem","serverName":"bus"}})"));
  const auto& etcd = *f.ctx->MainConfig().EtcdConfig;
  EXPECT_EQ(etcd.CaFile, "/ca.pem");
  EXPECT_EQ(etcd.CertFile, "/cert.pem");
  EXPECT_EQ(etcd.KeyFile, "/key.pem");
  EXPECT_EQ(f.ctx->MainConfig().MutualTLSConfig->ServerName, "bus");

  // Without "sslEnable" the etcd section keeps its own CaFile, even though a mutual TLS section is
  // there.
  Fixture plain;
  ASSERT_TRUE(plain.Load(R"({"etcd":{"servers":["a:1"],"CaFile":"x"},
      "mutualTLSConfig":{"rootCAFile":"/ca.pem"}})"));
  EXPECT_EQ(plain.ctx->MainConfig().EtcdConfig->CaFile, "x");
}

TEST(InitConfig, SectionsAndPrintedLine) {
  Fixture f;
  ASSERT_TRUE(f.Load(R"({"etcd":{"servers":["a:1"]},"authenticationEnable":true,
      "metrics":{"metricsport":"9100"},"schedule":{"policy":1},"runtimeHeartbeatInterval":250,
      "invokeLimit":{"enable":true,"tokenBucketSize":5,"frequency":2.5},
      "workerManager":{"serviceName":"wm","port":"58866"},
      "DataSystemConfig":{"enable":true,"workerPort":"31501"}})"));
  const Configs& c = f.ctx->MainConfig();
  EXPECT_EQ(f.printed, std::vector<std::string>{"AuthenticationEnable: true"});
  ASSERT_TRUE(c.Metrics);
  EXPECT_EQ(c.Metrics->MetricsPort, "9100");
  EXPECT_FALSE(c.Retry);
  EXPECT_EQ(c.Schedule->Policy, 1);
  EXPECT_EQ(c.RuntimeHeartbeatInterval, 250);
  EXPECT_TRUE(c.DataSystemConfig.Enable);
  EXPECT_EQ(c.DataSystemConfig.WorkerPort, "31501");
  // Read before the second fixture loads, because that load calls InitLimitConfig again, with no
  // "invokeLimit" section.
  auto limits = taskweave::common::ratelimit::CurrentLimitSettings();
  EXPECT_EQ(limits.bucketSize, 5);
  EXPECT_DOUBLE_EQ(limits.frequency, 2.5);

  Fixture quiet;
  ASSERT_TRUE(quiet.Load(std::string("{") + kEtcd + "}"));
  EXPECT_EQ(quiet.printed, std::vector<std::string>{"AuthenticationEnable: false"});
}

TEST(InitConfig, Failures) {
  struct Case {
    std::string body;
    std::string want;
  };
  // The first four bodies break one validation rule each, in the order in which ValidateConfigs
  // tests them; the last is cut off and already fails in the decoder.
  const Case cases[] = {
      {"{}",
       "Key: 'Configs.EtcdConfig' Error:Field validation for 'EtcdConfig' failed on the "
       "'required' tag"},
      {R"({"etcd":{"servers":[]}})",
       "Key: 'Configs.EtcdConfig.Servers' Error:Field validation for 'Servers' failed on the "
       "'required' tag"},
      {std::string("{") + kEtcd + R"(,"workerManager":{"port":"1"}})",
       "Key: 'Configs.WorkerManager.ServiceName' Error:Field validation for 'ServiceName' failed "
       "on the 'required' tag"},
      {std::string("{") + kEtcd + R"(,"workerManager":{"serviceName":"wm"}})",
       "Key: 'Configs.WorkerManager.Port' Error:Field validation for 'Port' failed on the "
       "'required' tag"},
      {R"({"etcd":)", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto st = f.Load(c.body);
    ASSERT_FALSE(st) << c.body;
    EXPECT_EQ(st.error().Text(), c.want);
    // Printing comes after validation, so a rejected file leaves no line.
    EXPECT_TRUE(f.printed.empty());
  }
  Fixture f;
  auto st = InitConfig(f.dir + "/absent.json", *f.ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "open " + f.dir + "/absent.json: no such file or directory");
}

// Fills the duration fields by hand, since ConfCheck does not run here. 30 and 5101 differ from
// the Settings defaults of 900 and 6000, so untouched settings would fail the test.
TEST(BusContext, KeepTaskConfigSetsTheSettings) {
  Fixture f;
  config::TaskConfig tc;
  tc.Conf.FutureTTLDuration = std::chrono::seconds(30);
  tc.Conf.CallTimeoutDuration = std::chrono::seconds(5101);
  f.ctx->KeepTaskConfig(tc);
  EXPECT_EQ(f.ctx->GetSettings().futureTTL, std::chrono::seconds(30));
  EXPECT_EQ(f.ctx->GetSettings().statusWaitTimeout, std::chrono::seconds(5101));
  EXPECT_TRUE(f.ctx->TaskConfig().has_value());
  EXPECT_EQ(f.ctx->Env().NodeID, "node-1");
}

}  // namespace
}  // namespace taskweave::functionbus::common
