/*
 * Checks the worker configuration from YAML text to finished record: parsing, validation, the flat
 * JSON form, deep copies, layer lists and the loader. Two inputs are shared: a valid YAML text,
 * parsed afresh and spoiled in one place per validation case, and a hand-filled Configuration for
 * the copy and JSON tests. Loader tests write real files into a temporary directory and swap the
 * environment lookup for a map. Expected error and log texts are spelled out, so rewording a
 * message in the package breaks tests here.
 */
#include "pkg/worker/config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "pkg/common/jsoncodec/text.h"
#include "pkg/worker/config/layers.h"
#include "pkg/worker/config/loader.h"
#include "test/support/logging/log_capture.h"

namespace taskweave::worker::config {
namespace {

namespace fs = std::filesystem;

// Tests depend on the exact wording and values. Loading turns timeout 1 into 9101 and replaces
// serverport 1 by a start argument, and one test searches for the substrings "sslEnable: false"
// and "isLoaded: false", so both must stay, spacing included.
constexpr const char* kValidYaml = R"(commandLine:
  logDir: /home/zd/log
  isLoaded: false
runtime:
  loglevel: DEBUG
  timeout: 1
  rpcPort: 31000
  runtimeLogDir: /home/zd/log/rt
  rmconfig:
    portnum: 100
    serverport: 1
    runtimeconfigs:
      initial:
        port: 31000
deployment:
  depDir: /dcache
  storageType: s3
  layerInfo: ""
  codePackage:
    fileCountsMax: 1000
    zipFileSizeMaxMB: 500
    unzipFileSizeMaxMB: 1000
    dirDepthMax: 10
  s3Config:
    endpoint: 127.0.0.1:9000
    caFile: /s3/ca.pem
server:
  mutualTLSConfig:
    rootCAFile: /tls/ca.crt
    moduleCertFile: /tls/module.crt
    moduleKeyFile: /tls/module.key
  readTimeout: 30
  writeTimeout: 30
  port: 8090
  maxHeaderBytes: 1048576
  ioReadTimeout: 60
etcd:
  servers: ["127.0.0.1:2379"]
  cafile: /etcd/ca.pem
  sslEnable: false
invokeServer:
  port: 21005
multiRtMode: true
)";

// Parses the text anew at each call, so a caller may change its record freely. ASSERT cannot be
// used here, because it returns without a value.
WorkerConfiguration ValidRecord() {
  WorkerConfiguration w;
  auto st = UnmarshalYaml(kValidYaml, w);
  EXPECT_TRUE(st) << st.error().Text();
  return w;
}

TEST(WorkerConfigTest, ValidationRules) {
  struct Case {
    const char* name;
    std::function<void(WorkerConfiguration&)> change;
    const char* want;  // "" for success
  };
  // The length limits are tried at the edge: 255 characters pass, 256 fail. Clearing codePackage
  // unsets its four limits at once, yet the expected text names fileCountsMax alone, so that field
  // has to be reported ahead of dirDepthMax.
  const Case cases[] = {
      {"the valid file", [](auto&) {}, ""},
      {"no etcd section", [](auto& w) { w.Etcd = {}; }, "etcd is required"},
      {"no etcd servers", [](auto& w) { w.Etcd.Servers.clear(); }, "etcd.servers is required"},
      {"server port 0", [](auto& w) { w.Server.Port = 0; }, "server.port is required"},
      {"no rpcPort", [](auto& w) { w.Runtime.RPCPort = 0; }, "runtime.rpcPort is required"},
      {"empty storage type", [](auto& w) { w.Deployment.StorageType.clear(); },
       "deployment.storageType is required"},
      {"empty depDir", [](auto& w) { w.Deployment.DeployDir.clear(); }, ""},
      {"depDir of 255", [](auto& w) { w.Deployment.DeployDir.assign(255, 'd'); }, ""},
      {"depDir of 256", [](auto& w) { w.Deployment.DeployDir.assign(256, 'd'); },
       "deployment.depDir must be 1 to 255 characters long"},
      {"runtimeLogDir of 256", [](auto& w) { w.Runtime.RuntimeLogDir.assign(256, 'l'); },
       "runtime.runtimeLogDir must be 1 to 255 characters long"},
      {"no codePackage", [](auto& w) { w.Deployment.CodePackage = {}; },
       "deployment.codePackage.fileCountsMax is required"},
      {"dirDepthMax 0", [](auto& w) { w.Deployment.CodePackage.DirDepthMax = 0; },
       "deployment.codePackage.dirDepthMax is required"},
      {"no invokeServer port", [](auto& w) { w.InvokeServer = {}; },
       "invokeServer.port is required"},
      {"long bus address is not checked", [](auto& w) { w.Runtime.BusAddress.assign(300, 'b'); },
       ""},
  };
  for (const auto& tc : cases) {
    WorkerConfiguration w = ValidRecord();
    tc.change(w);
    auto st = Validate(w);
    if (std::string(tc.want).empty()) {
      EXPECT_TRUE(st) << tc.name << ": " << (st ? "" : st.error().Text());
    } else {
      // ASSERT, because the next check reads the error of a failed status. It leaves the whole
      // test, so later cases do not run.
      ASSERT_FALSE(st) << tc.name;
      EXPECT_EQ(st.error().Text(), tc.want) << tc.name;
    }
  }
}

TEST(WorkerConfigTest, YamlErrorsNameTheLine) {
  WorkerConfiguration w;
  auto st = UnmarshalYaml("server:\n  port: abc\n", w);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `abc` into int32");
  EXPECT_FALSE(UnmarshalYaml("server: [", w));
}

TEST(WorkerConfigTest, NormaliseTimeout) {
  // Sum and cap meet at 8640000 - 9100 = 8630900. One below gives 8630899 + 9100 = 8639999, the
  // edge itself gives the cap, and INT64_MAX checks that nothing is added where the sum would
  // overflow.
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {0, 10000},         {-5, 10000},        {1, 9101},           {8630899, 8639999},
      {8630900, 8640000}, {9000000, 8640000}, {INT64_MAX, 8640000}};
  for (auto [in, want] : cases) EXPECT_EQ(NormaliseTimeout(in), want) << in;
}

// A record with every field set to something other than its zero value.
Configuration FullConfiguration() {
  Configuration c;
  auto& a = c.CommandLine;
  // Positional values follow the declaration order of the fields. A field inserted in the struct
  // shifts the values behind it, and between neighbours of the same type that still compiles.
  a = {"/log", "/conf.yaml", "/log.json", "/res", true, 1, 2, 3, 4, "5", "6", "7"};
  auto& r = c.Runtime;
  r.Type = "java8";
  r.URN = "urn";
  r.FuncLogLevel = "INFO";
  r.Timeout = 9;
  r.LoadTimeout = 8;
  r.LoadTime = 7;
  r.EnvKey = "ek";
  r.EnvInfo = "ei";
  r.EncryptedUserData = "eu";
  r.EntryFile = "main.py";
  r.HandlerName = "h";
  r.RPCPort = 31001;
  r.ConnectType = "ct";
  r.Language = "python3.9";
  r.CodeSha256 = "abc";
  r.ResourceMetaData = {500, 256};
  r.Initializer = {"init", 3, {{"x", "y"}}};
  r.BrinDovaService = {"g", "s"};
  r.TraceService = {"ak", "sk", "p"};
  r.RMConfig.LokiPath = "/loki";
  r.RMConfig.PortNum = 3;
  r.RMConfig.RetryTimes = 2;
  r.RMConfig.ServerPort = 21006;
  r.RMConfig.RecycleLog = -1;
  r.RMConfig.MetricsCollectorType = "cgroup";
  r.RMConfig.UseNewRuntimePath = true;
  // The argument "null" survives YAML only when written in quotes; left plain it reads back as a
  // null.
  r.RMConfig.RuntimeConfigs["initial"] = {31000, true, {"-a", "null"}, {{"k", "v"}}, "t:1"};
  r.FuncMountConfig.MountUser = {1000, 1001};
  r.FuncMountConfig.FuncMounts = std::vector<common::types::FuncMount>{{"t", "r", "s", "l", "ok"}};
  r.RuntimeLogDir = "/rtlog";
  r.RuntimePkgDir = "/rtpkg";
  r.RuntimeID = "rid";
  r.GRPCPort = 31002;
  r.DataSystemAuthEnable = true;
  r.ClientPublicKey = "cpub";
  r.ClientPrivateKey = "cpriv";
  r.ServerPublicKey = "spub";
  r.TlsEnable = true;
  r.RootCAFile = "ca";
  r.ModuleCertFile = "cert";
  r.ModuleKeyFile = "key";
  r.BusAddress = "bus:1";
  r.LogicInstanceID = "li";
  r.HookHandler = {{"call", "h.call"}};
  // Bytes 0 and 255 are not text: a copy that stops at a zero byte or demands UTF-8 would damage
  // them.
  r.TLSConfig = {true, TLSConfig::Bytes{1, 2}, TLSConfig::Bytes{0, 255}, TLSConfig::Bytes{'a'},
                 true, TLSConfig::Bytes{'r'},  TLSConfig::Bytes{'m'},    TLSConfig::Bytes{'k'}};
  auto& d = c.Deployment;
  d = {"b",
       "o",
       "li",
       "/dep",
       "s3",
       "local",
       {true, "TLSv1.2", "c1,c2"},
       {1, 2, 3, 4},
       {true, "AK", "SK", "ep", "/s3ca", true}};
  auto& s = c.Server;
  s.HTTPSConfig = {true, "TLSv1.3", "x"};
  s.MutualTLSConfig = {true, "ca", "cert", "key", "sn", "secret"};
  s.ReadTimeout = 1;
  s.WriteTimeout = 2;
  s.Port = 8090;
  s.MaxHeaderBytes = 3;
  s.IOReadTimeout = 4;
  c.Etcd = {{"a:1", "b:2"}, "u", "p", true, 1, 2, 3, 4, 5, "/etcdca", "/etcdcert", "/etcdkey"};
  c.Storage = {"addr", "pw"};
  c.InvokeServer = {"http", 21005};
  c.BackgroundProcessLimit = {true, 5, 6};
  c.FunctionCapability = 1;
  c.FunctionNameSeparator = "@";
  c.MultiRtMode = true;
  c.UserEnvs = {{"A", "1"}, {"B", ""}};
  return c;
}

TEST(WorkerConfigTest, DeepCopyYamlCopiesEveryField) {
  const Configuration src = FullConfiguration();
  // Starts at defaults, so a field the copy misses makes the two JSON texts differ. That works
  // only for fields FullConfiguration sets to a non-default value, so new fields have to be filled
  // there too.
  Configuration dst;
  ASSERT_TRUE(DeepCopyYaml(&src, &dst));
  // The JSON form carries every field but the two ports and the object storage CaFile.
  EXPECT_EQ(MarshalConfiguration(dst), MarshalConfiguration(src));
  EXPECT_EQ(dst.Server.Port, 8090);
  EXPECT_EQ(dst.InvokeServer.Port, 21005);
  EXPECT_EQ(dst.Deployment.S3Config.CaFile, "/s3ca");
  // Each section on its own as well.
  RuntimeConfig rt;
  ASSERT_TRUE(DeepCopyYaml(&src.Runtime, &rt));
  EXPECT_EQ(rt, src.Runtime);
  common::etcd3::EtcdConfig etcd;
  ASSERT_TRUE(DeepCopyYaml(&src.Etcd, &etcd));
  EXPECT_EQ(etcd.Servers, src.Etcd.Servers);
  EXPECT_EQ(etcd.KeyFile, src.Etcd.KeyFile);

  // A bare nullptr has no pointee type to deduce from, so the template argument is spelled out.
  EXPECT_EQ(DeepCopyYaml<Configuration>(&src, nullptr).error().Text(), "dst cannot be nil");
  EXPECT_EQ(DeepCopyYaml<Configuration>(nullptr, &dst).error().Text(), "src cannot be nil");
}

// Returns the file without the line breaks and spaces at its end. A file that cannot be opened
// gives an empty string, on which the JSON parser throws, so the golden test still fails.
std::string ReadTestdata(const std::string& name) {
  std::ifstream in(std::string(TESTDATA_DIR) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Goes both ways: the record must print as the golden text, and that text must read back into the
// record. ordered_json keeps the keys in file order, so their order is compared as well.
TEST(WorkerConfigTest, FlatJsonFormMatchesGoldenAndReadsBack) {
  Configuration c = FullConfiguration();
  c.Runtime.TLSConfig.ModuleKeyData.reset();  // an absent byte string is null
  // The golden file is indented for reading; the wire form is compact.
  const std::string golden =
      nlohmann::ordered_json::parse(ReadTestdata("configuration.json")).dump();
  EXPECT_EQ(MarshalConfiguration(c), golden);

  Configuration back;
  ASSERT_TRUE(UnmarshalConfiguration(golden, back));
  Configuration want = c;
  want.Server.Port = 0;  // neither Port is carried
  want.InvokeServer.Port = 0;
  want.Deployment.S3Config.CaFile.clear();  // the etcd CaFile shadows it
  EXPECT_EQ(MarshalYaml(back), MarshalYaml(want));

  // Keys that differ only in case still find their fields; an exact key wins.
  Configuration lower;
  // Both "cafile" and "CaFile" fit one field when case is ignored. The exact key supplies the
  // value, so "x" is dropped, and the S3Config member of that name stays empty.
  ASSERT_TRUE(UnmarshalConfiguration(
      R"({"urn":"u1","rpcport":7,"USERENVS":{"K":"V"},"cafile":"x","CaFile":"/etcd"})", lower));
  EXPECT_EQ(lower.Runtime.URN, "u1");
  EXPECT_EQ(lower.Runtime.RPCPort, 7);
  EXPECT_EQ(lower.UserEnvs.at("K"), "V");
  EXPECT_EQ(lower.Etcd.CaFile, "/etcd");
  EXPECT_TRUE(lower.Deployment.S3Config.CaFile.empty());
}

TEST(WorkerConfigTest, GetLayersConfig) {
  using common::jsoncodec::Base64Encode;
  test::support::logging::LogCapture capture;
  auto none = GetLayersConfig("");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(capture.Count("layer info is empty"), 1);

  // The letters at offsets 0 to 2 belong to the base64 alphabet; the space at offset 3 is the
  // first character that does not.
  auto bad = GetLayersConfig("not base64!");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "illegal base64 data at input byte 3");

  auto empty = GetLayersConfig(Base64Encode("[]"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto two = GetLayersConfig(Base64Encode(
      R"([{"bucketId":"b1","objectId":"o1","sha256":"aa"},{"bucketId":"b2","objectId":"o2"}])"));
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[1].BucketID, "b2");
  EXPECT_EQ((*two)[0].Sha256, "aa");

  // Sound base64 around broken JSON. The count of 1 also shows that the base64 failure above did
  // not log this warning.
  auto notJson = GetLayersConfig(Base64Encode("{"));
  ASSERT_FALSE(notJson);
  EXPECT_EQ(capture.Count("failed to parse layer info: "), 1);
}

// Gives each test its own directory with a valid configuration and both key files. A test first
// changes files, args_ or env_ and then uses a Loader, which keeps its first result.
class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("workercfg-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    args_.ConfFile = Write("config.yaml", kValidYaml);
    args_.ResourcePath = dir_.string();
    args_.RuntimeMgrPort = 21006;
    args_.DataSystemPort = "31501";
    Write(kAccessKeyFile, "abc\n");
    Write(kSecretKeyFile, "secret");
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Creates the file or replaces it whole. The temporary stream closes at the end of its
  // statement, so the text is written out before the path is returned.
  std::string Write(const std::string& name, const std::string& text) {
    auto p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  // The lookup reads env_ when it is called, so entries must be in the map before the first load.
  // It holds this, so the Loader must not outlive the fixture.
  Loader MakeLoader() {
    return Loader([this](const char* name) {
      auto it = env_.find(name);
      return it == env_.end() ? std::string() : it->second;
    });
  }

  fs::path dir_;
  StartArgs args_;
  std::map<std::string, std::string> env_;
};

TEST_F(LoaderTest, LoadsNormalisesAndOverrides) {
  env_["RUNTIME_TYPE"] = "python3.9";
  Loader loader = MakeLoader();
  loader.InitStartArgs(args_);
  StartArgs other = args_;
  other.ConfFile = "/nowhere";
  loader.InitStartArgs(other);  // the first call wins
  auto c = loader.GetWorkerConfig();
  ASSERT_TRUE(c) << c.error().Text();
  const Configuration& cfg = **c;
  EXPECT_EQ(cfg.Runtime.Timeout, 9101);
  EXPECT_EQ(cfg.Runtime.FuncLogLevel, "INFO");
  EXPECT_EQ(cfg.Runtime.Type, "python3.9");
  EXPECT_FALSE(cfg.MultiRtMode);  // true in the file, but MULTI_RUNTIME_MODE is unset
  EXPECT_EQ(cfg.Runtime.RMConfig.ServerPort, 21006);
  EXPECT_EQ(cfg.Runtime.RMConfig.RuntimeConfigs.at("initial").Port, 31000);
  EXPECT_EQ(cfg.CommandLine.DataSystemPort, "31501");
  EXPECT_EQ(cfg.Deployment.S3Config.AccessKey, "abc\n");  // the line break is part of the key
  EXPECT_EQ(cfg.Deployment.S3Config.SecretKey, "secret");
  EXPECT_EQ(cfg.Etcd.CaFile, "/etcd/ca.pem");  // sslEnable false: as written
  EXPECT_EQ(cfg.Deployment.S3Config.CaFile, "/s3/ca.pem");
  auto again = loader.GetWorkerConfig();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *c);  // the same record
  EXPECT_FALSE(loader.GetRestartConfigOfLoad());
}

TEST_F(LoaderTest, SslEnableTakesEtcdFilesFromMutualTls) {
  std::string yaml = kValidYaml;
  // 16 and 15 are the lengths of the replaced texts. If the YAML loses one of them, find returns
  // npos and replace throws, so the test cannot run on unchanged input.
  yaml.replace(yaml.find("sslEnable: false"), 16, "sslEnable: true");
  yaml.replace(yaml.find("isLoaded: false"), 15, "isLoaded: true");
  args_.ConfFile = Write("config.yaml", yaml);
  // Any non-empty value turns the mode on; the text itself does not matter.
  env_["MULTI_RUNTIME_MODE"] = "1";
  Loader loader = MakeLoader();
  loader.InitStartArgs(args_);
  auto c = loader.GetWorkerConfig();
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->Etcd.CaFile, "/tls/ca.crt");
  EXPECT_EQ((*c)->Etcd.CertFile, "/tls/module.crt");
  EXPECT_EQ((*c)->Etcd.KeyFile, "/tls/module.key");
  EXPECT_TRUE((*c)->MultiRtMode);
  EXPECT_TRUE(loader.GetRestartConfigOfLoad());
}

TEST_F(LoaderTest, FailuresAreFinalAndLogged) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    const char* logged;
  };
  // The cases follow the order of steps in Load: read, parse, validate, then the key files. Each
  // prepare spoils one input before InitStartArgs runs.
  const Case cases[] = {
      {"no file", [&] { args_.ConfFile = (dir_ / "none.yaml").string(); },
       "config file reading error: open "},
      {"bad yaml", [&] { args_.ConfFile = Write("bad.yaml", "server: ["); },
       "failed to unmarshal the config file, error: "},
      {"invalid", [&] { args_.ConfFile = Write("inv.yaml", "server:\n  port: 1\n"); },
       "configuration checking error: "},
      {"no access key file", [&] { fs::remove(dir_ / kAccessKeyFile); },
       "failed to read worker key from "},
      {"empty key file", [&] { Write(kSecretKeyFile, ""); }, "failed to check key length from "},
      {"key of 256 bytes", [&] { Write(kAccessKeyFile, std::string(256, 'k')); },
       "failed to check key length from "},
  };
  for (const auto& tc : cases) {
    // Called by hand to undo the previous case: it rewrites config.yaml and both key files and
    // points args_.ConfFile back at the good file.
    SetUp();
    tc.prepare();
    // One capture per case, since two cases expect the same text exactly once each.
    test::support::logging::LogCapture capture;
    Loader loader = MakeLoader();
    loader.InitStartArgs(args_);
    auto c = loader.GetWorkerConfig();
    ASSERT_FALSE(c) << tc.name;
    // The caller gets one general error for every cause; the log tells which it was.
    EXPECT_EQ(c.error().Text(), "failed to get worker config") << tc.name;
    EXPECT_EQ(capture.Count(tc.logged), 1) << tc.name << "\n" << capture.Text();
    // Fixing the cause changes nothing: a failed load is final.
    SetUp();
    EXPECT_FALSE(loader.GetWorkerConfig()) << tc.name;
  }
}

TEST_F(LoaderTest, KeyLengthErrorAndNoStartArguments) {
  Write(kAccessKeyFile, "");
  Configuration c;
  // Called directly, as GetWorkerConfig would replace the length error by its general one.
  auto st = GetWorkerKey(c, dir_.string());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "invalid key length");

  // Without InitStartArgs both getters must fail cleanly: one with an error, the other with false.
  Loader loader = MakeLoader();
  EXPECT_FALSE(loader.GetWorkerConfig());
  EXPECT_FALSE(loader.GetRestartConfigOfLoad());
}

}  // namespace
}  // namespace taskweave::worker::config
