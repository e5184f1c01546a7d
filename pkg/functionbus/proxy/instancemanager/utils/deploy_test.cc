/*
 * Runs the request builder against an in-memory registry and compares the results field by field.
 * CheckTest covers bounds and defaults of the scheduling options. DeployTest sends one request
 * through CheckCreateRequest and then GetDeployInstanceReq, the order the builder expects, with
 * work keys written to a directory of its own. Handler splitting, resource truncation and kill
 * requests are tested as free functions. Googletest makes a new fixture for each test, so a test
 * may change or clear the registry without affecting the others.
 */
#include "pkg/functionbus/proxy/instancemanager/utils/deploy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "pkg/common/crypto/cipher.h"
#include "test/support/keys/keys.h"
#include "test/support/logging/log_capture.h"

namespace taskweave::functionbus::proxy::instancemanager::utils {
namespace {

namespace metadata = taskweave::common::metadata;
namespace types = taskweave::common::types;
using taskweave::test::support::logging::LogCapture;

// Metadata and resources sit in separate maps, so a test can remove a function's metadata and keep
// its resources. CheckCreateRequest then still passes and only the deploy step fails.
class FakeRegistry : public FunctionLookup {
 public:
  std::shared_ptr<const metadata::Function> GetFunctionMeta(const std::string& key) override {
    auto it = metas.find(key);
    // Hands out a copy, so a later change to metas shows only in the next lookup.
    return it == metas.end() ? nullptr : std::make_shared<metadata::Function>(it->second);
  }
  std::optional<types::InstanceResource> GetFunctionResource(const std::string& key) override {
    auto it = resources.find(key);
    if (it == resources.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, metadata::Function> metas;
  std::map<std::string, types::InstanceResource> resources;
};

constexpr const char* kFn = "t1/hello/$latest";

// The minimum sizes keep their defaults of 300 and 128, which the bounds in CheckTest rely on.
// workKey stays unset; DeployTest adds its own.
DeployOptions Options() {
  DeployOptions o;
  o.hostIP = "10.0.0.5";
  o.grpcPort = "22769";
  o.deployDir = "/opt/code";
  return o;
}

// Without options the resources argument is ignored and the request has no scheduling options at
// all, which is a different case from options with no resources.
core_service::CreateRequest Create(std::map<std::string, float> resources, bool withOps = true) {
  core_service::CreateRequest r;
  r.set_function(kFn);
  r.set_requestid("req-1");
  r.set_traceid("trace-1");
  if (withOps) {
    auto* ops = r.mutable_schedulingops();
    // Priority and affinity must survive the check, while the extension set below must be gone
    // after it.
    ops->set_priority(3);
    for (auto& [k, v] : resources) (*ops->mutable_resources())[k] = v;
    (*ops->mutable_extension())["x"] = "y";
    (*ops->mutable_affinity())["ssd"] = core_service::RequiredAffinity;
  }
  return r;
}

class CheckTest : public ::testing::Test {
 protected:
  // 600 and 1024 differ from the fallback of 500, so a result shows whether it came from the
  // registry or from the fallback.
  void SetUp() override { registry_.resources[kFn] = {"600", "1024", std::nullopt}; }
  FakeRegistry registry_;
  // Holds a reference to registry_, which is therefore declared first; what SetUp adds later is
  // still seen.
  RequestBuilder builder_{registry_, Options()};
};

TEST_F(CheckTest, BoundsAndDefaults) {
  struct Case {
    const char* name;
    std::map<std::string, float> resources;
    std::string error;  // empty: passes
    // Read only for rows that are expected to pass.
    float cpu = 0, mem = 0;
  };
  // In the "CPU first" row the memory of 1 is too small as well, yet the error names only the CPU.
  // 299.5 and 16001 are exact as floats, so their six printed decimals are exact too. The last row
  // shows that a custom amount has no upper limit.
  const std::vector<Case> cases = {
      {"function defaults", {}, "", 600, 1024},
      {"upper bounds pass", {{"CPU", 16000}, {"Memory", 65536}}, "", 16000, 65536},
      {"lower bounds pass", {{"CPU", 300}, {"Memory", 128}}, "", 300, 128},
      {"CPU first",
       {{"CPU", 16001}, {"Memory", 1}},
       "traceID(trace-1) req(req-1) invalid cpu value: 16001.000000, should in [300,16000]"},
      {"CPU below",
       {{"CPU", 299.5f}},
       "traceID(trace-1) req(req-1) invalid cpu value: 299.500000, should in [300,16000]"},
      {"memory above",
       {{"Memory", 65537}},
       "traceID(trace-1) req(req-1) invalid memory value: 65537.000000, should in [128,65536]"},
      {"custom unbounded", {{"GPU", 1e9f}}, "", 600, 1024},
  };
  for (const auto& c : cases) {
    auto req = Create(c.resources);
    // The whole message is kept, so that a change to any field on the error path would show, not
    // just one to the resources.
    const auto before = req.SerializeAsString();
    auto st = builder_.CheckCreateRequest(req);
    if (!c.error.empty()) {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Text(), c.error) << c.name;
      EXPECT_EQ(req.SerializeAsString(), before) << c.name << ": options kept on an error";
      continue;
    }
    ASSERT_TRUE(st) << c.name << ": " << st.error().Text();
    const auto& ops = req.schedulingops();
    EXPECT_EQ(ops.resources().at("CPU"), c.cpu) << c.name;
    EXPECT_EQ(ops.resources().at("Memory"), c.mem) << c.name;
    EXPECT_EQ(ops.priority(), 3) << c.name;
    EXPECT_TRUE(ops.extension().empty()) << c.name;
    EXPECT_EQ(ops.affinity().at("ssd"), core_service::RequiredAffinity) << c.name;
    // Whatever the request named must arrive with the same amount, custom names included.
    for (const auto& [k, v] : c.resources) EXPECT_EQ(ops.resources().at(k), v) << c.name;
  }
}

TEST_F(CheckTest, NoOptionsUnparsableResourcesAndUnknownFunctions) {
  auto bare = Create({}, false);
  ASSERT_TRUE(builder_.CheckCreateRequest(bare));
  // Just the function's own CPU and memory.
  EXPECT_EQ(bare.schedulingops().resources().size(), 2u);
  EXPECT_EQ(bare.schedulingops().priority(), 0);
  EXPECT_TRUE(bare.schedulingops().affinity().empty());

  // Neither text is a whole integer: "lots" has no digits and "1.5" stops at the point. Both sizes
  // become 500, and the check still succeeds.
  registry_.resources[kFn] = {"lots", "1.5", std::nullopt};
  auto r = Create({}, false);
  ASSERT_TRUE(builder_.CheckCreateRequest(r));
  EXPECT_EQ(r.schedulingops().resources().at("CPU"), 500);
  EXPECT_EQ(r.schedulingops().resources().at("Memory"), 500);

  registry_.resources.clear();
  LogCapture capture;
  // r already has checked options from the call above, but the resource lookup comes first, so the
  // unknown function fails regardless.
  auto st = builder_.CheckCreateRequest(r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "func meta not found! function(t1/hello/$latest) may invalid");
  EXPECT_EQ(capture.Count("func meta not found!"), 1);
}

TEST(HandlerTest, Rows) {
  struct Case {
    const char* runtime;
    const char* handler;
    HandlerAndEntryFile want;
  };
  // The nodejs rows show two pieces against three, where the default file steps in. "go1.x" and
  // "golang" both match by containing "go". "ruby" matches no branch and gives two empty texts
  // plus the warning counted below.
  const std::vector<Case> cases = {
      {"nodejs12", "index.handler", {"handler", "/dcache/layer/func/index.js"}},
      {"nodejs12", "a.b.c", {"a.b.c", "/dcache/layer/func/handler.js"}},
      {"java8", "com.demo.Main::handle", {"handle", "com.demo.Main"}},
      {"java8", "com.demo.Main", {"", "com.demo.Main"}},
      {"python3.9", "main.run", {"run", "/dcache/layer/func/main.py"}},
      {"python-go", "main.run", {"run", "/dcache/layer/func/main.py"}},  // python row first
      {"cpp11", "bin/app", {"", "/dcache/layer/func/bin/app"}},
      {"go1.x", "main", {"main", ""}},
      {"golang", "main", {"main", ""}},
      {"custom-runtime", "boot", {"boot", ""}},
      {"http", "srv", {"srv", ""}},
      {"ruby", "x", {"", ""}},
  };
  LogCapture capture;
  for (const auto& c : cases) {
    EXPECT_EQ(GetHandlerAndEntryFile(c.runtime, c.handler), c.want)
        << c.runtime << " " << c.handler;
  }
  EXPECT_EQ(capture.Count("unsupported language ruby"), 1);
}

TEST(ResourceMetaDataTest, TruncationAndPositiveCustoms) {
  core_service::SchedulingOptions ops;
  (*ops.mutable_resources())["CPU"] = 300.7f;
  (*ops.mutable_resources())["Memory"] = 128.99f;
  (*ops.mutable_resources())["GPU"] = 0;
  (*ops.mutable_resources())["NPU"] = 2.5f;
  auto m = GetResourceMetaData(ops);
  EXPECT_EQ(m.cpu(), 300);
  EXPECT_EQ(m.memory(), 128);
  // GPU is 0 and is left out; NPU stays and keeps its fraction.
  EXPECT_EQ(m.customresource().size(), 1u);
  EXPECT_EQ(m.customresource().at("NPU"), 2.5f);
  // Empty options leave the field at 0.
  EXPECT_EQ(GetResourceMetaData({}).cpu(), 0);
}

class DeployTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID and the test's name keep tests that run at the same time out of each other's
    // directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("deploy-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    auto files = taskweave::test::support::keys::WriteWorkKeyFiles(dir_.string());
    ASSERT_TRUE(files) << files.error().Text();
    keys_ = files->workKeys;
    DeployOptions o = Options();
    // Reads keys_ through this at each call, so the fixture must outlive the builder. An unknown
    // name gives an empty key.
    o.workKey = [this](std::string_view name) {
      auto it = keys_.find(std::string(name));
      return it == keys_.end() ? std::string() : it->second;
    };
    // Made here and not as a member initialiser, because its options need the keys just written.
    builder_ = std::make_unique<RequestBuilder>(registry_, o);

    registry_.resources[kFn] = {"600", "1024", std::nullopt};
    auto& f = registry_.metas[kFn];
    f.FuncMetaData.FunctionVersionURN = "urn:fss:cn:tenant1234567:function:hello:$latest";
    f.FuncMetaData.Runtime = "python3.9";
    f.FuncMetaData.Handler = "main.run";
    f.FuncMetaData.Timeout = 30;
    f.FuncMetaData.CodeSha256 = "abc";
    f.FuncMetaData.DomainID = "dom";
    f.FuncMetaData.HookHandler = std::map<std::string, std::string>{{"init", "main.init"}};
    f.CodeMetaData.StorageType = "s3";
    f.CodeMetaData.S3MetaData.BucketID = "bkt";
    f.CodeMetaData.S3MetaData.ObjectID = "obj";
    f.ExtendedMetaData.Initializer = {"main.init", 5};
    f.ExtendedMetaData.FuncMountConfig.MountUser = {1000, 2000};
    f.ExtendedMetaData.LogService = {"g", "s"};
    f.EnvMetaData.Environment = "env-cipher";
  }
  // Googletest also calls this when an assertion in SetUp failed; remove_all takes a missing
  // directory as nothing to do.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Indexing creates a missing entry, so calling this after metas.clear() would bring the function
  // back with empty metadata.
  metadata::Function& Meta() { return registry_.metas[kFn]; }
  taskweave::Result<schedule::DeployInstanceRequest> Build() {
    // Names CPU but not memory: the CPU comes from the request and the memory of 1024 from the
    // registry.
    auto req = Create({{"CPU", 300.7f}, {"GPU", 1}});
    // An EXPECT, since googletest's ASSERT macros can't be used in a function that returns a
    // value.
    EXPECT_TRUE(builder_->CheckCreateRequest(req));
    req.add_labels("l1");
    return builder_->GetDeployInstanceReq("ins-1", req);
  }

  std::filesystem::path dir_;
  std::map<std::string, std::string> keys_;
  FakeRegistry registry_;
  std::unique_ptr<RequestBuilder> builder_;
};

TEST_F(DeployTest, FieldsFromMetadataAndRequest) {
  auto req = Build();
  ASSERT_TRUE(req) << req.error().Text();
  EXPECT_EQ(req->logicinstanceid(), "ins-1");
  EXPECT_EQ(req->busaddress(), "10.0.0.5:22769");
  EXPECT_EQ(req->urn(), Meta().FuncMetaData.FunctionVersionURN);
  EXPECT_EQ(req->language(), "python3.9");
  EXPECT_EQ(req->timeout(), 30);
  EXPECT_EQ(req->traceid(), "trace-1");
  EXPECT_EQ(req->handler(), "run");
  EXPECT_EQ(req->entryfile(), "/dcache/layer/func/main.py");
  EXPECT_EQ(req->hookhandler().at("init"), "main.init");
  // 300.7 passes the minimum of 300 as a float and is cut to 300 only afterwards.
  EXPECT_EQ(req->resourcemetadata().cpu(), 300);
  EXPECT_EQ(req->resourcemetadata().memory(), 1024);
  EXPECT_EQ(req->resourcemetadata().customresource().at("GPU"), 1);
  EXPECT_EQ(req->initializer().handler(), "main.init");
  EXPECT_EQ(req->initializer().timeout(), 5);
  EXPECT_EQ(req->funcmountconfig().userid(), 1000);
  EXPECT_EQ(req->funcmountconfig().groupid(), 2000);
  EXPECT_EQ(req->brindovaservice().groupid(), "g");
  // The metadata has no environment key, so nothing is deciphered and this test needs no valid
  // ciphertext.
  EXPECT_EQ(req->envkey(), "");
  EXPECT_EQ(req->environment(), "env-cipher");
  EXPECT_EQ(req->funcdeployspec().bucketid(), "bkt");
  EXPECT_EQ(req->funcdeployspec().layers(), "W10=");  // base64 of "[]"
  EXPECT_EQ(req->funcdeployspec().deploydir(), "/opt/code/dcache");
  EXPECT_EQ(req->labels_size(), 1);
  EXPECT_EQ(req->affinity().at("ssd"), core_service::RequiredAffinity);

  // One layer with most members left empty, to show that empty members are still written. Build
  // looks the metadata up again, so the change takes effect with the same builder.
  Meta().FuncMetaData.Layers = std::vector<metadata::S3MetaData>{{}};
  (*Meta().FuncMetaData.Layers)[0].AppID = "a<b";
  (*Meta().FuncMetaData.Layers)[0].Sha256 = "ff";
  req = Build();
  ASSERT_TRUE(req);
  // [{"appId":"a\u003cb","bucketId":"","objectId":"","bucketUrl":"","sha256":"ff"}]
  EXPECT_EQ(req->funcdeployspec().layers(),
            "W3siYXBwSWQiOiJhXHUwMDNjYiIsImJ1Y2tldElkIjoiIiwib2JqZWN0SWQiOiIiLCJidWNrZXRVcmwiOiIi"
            "LCJzaGEyNTYiOiJmZiJ9XQ==");
}

TEST_F(DeployTest, LocalCodeHasNoLayers) {
  Meta().CodeMetaData.StorageType = "local";
  Meta().CodeMetaData.LocalMetaData.CodePath = "/home/code/hello";
  auto req = Build();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->funcdeployspec().layers(), "");
  EXPECT_EQ(req->funcdeployspec().deploydir(), "/home/code/hello");
  // The bucket is set before the branch for local code, so it is present although the code is not
  // fetched from there.
  EXPECT_EQ(req->funcdeployspec().bucketid(), "bkt");
  EXPECT_EQ(req->funcdeployspec().storagetype(), "local");
}

TEST_F(DeployTest, EnvKeyIsReEncipheredForTheWorker) {
  // The key is sealed with one work key here and opened with another below, which shows that the
  // builder really enciphered it again instead of copying it.
  auto stored = taskweave::common::crypto::Encrypt("plain-env-key", keys_.at("dbai-vae"));
  ASSERT_TRUE(stored);
  Meta().EnvMetaData.EnvKey = *stored;
  auto req = Build();
  ASSERT_TRUE(req) << req.error().Text();
  auto opened = taskweave::common::crypto::Decrypt(req->envkey(), keys_.at("lmhw-bpk"));
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(*opened, "plain-env-key");

  // This can't be deciphered, so the whole build fails. Two log lines are expected: the warning of
  // GetEnvInfo, which names the function, and the error of GetDeployInstanceReq, which names the
  // request.
  Meta().EnvMetaData.EnvKey = "00:zz";
  LogCapture capture;
  req = Build();
  ASSERT_FALSE(req);
  EXPECT_EQ(capture.Count("decrypted env key of function "), 1);
  EXPECT_EQ(capture.Count("failed to get env info, requestID: req-1, err: "), 1);
  EXPECT_EQ(capture.Text().find("tenant1234567"), std::string::npos) << "URN must be anonymised";
}

TEST_F(DeployTest, RefusalsAndMissingMetadata) {
  struct Case {
    const char* runtime;
    const char* handler;
    bool refused;
  };
  // For java the part before "::" is tested, here "../lib/Main". The python handler falls into six
  // pieces at its dots, so its entry file is handler.py and holds no ".." segment.
  const std::vector<Case> cases = {
      {"cpp", "../../bin/sh", true},         {"cpp", "bin/../../../x", true},
      {"java8", "../lib/Main::run", true},   {"cpp", "bin/..x/app", false},  // not a ".." segment
      {"python3", "../../etc/x.run", false},  // several pieces: the default entry file
  };
  for (const auto& c : cases) {
    Meta().FuncMetaData.Runtime = c.runtime;
    Meta().FuncMetaData.Handler = c.handler;
    auto req = Build();
    EXPECT_EQ(!req, c.refused) << c.runtime << " " << c.handler;
    if (!req) {
      // CodeOr(0) would give 0 for an error without a code, so this also proves that one was set.
      EXPECT_EQ(req.error().CodeOr(0), 1001);
    }
  }
  // The resources stay registered, so the check inside Build still passes and the missing metadata
  // is the only cause of the failure.
  registry_.metas.clear();
  auto req = Build();
  ASSERT_FALSE(req);
  EXPECT_EQ(req.error().Text(), "failed to get function meta data");
}

TEST(KillRequestTest, FromRoute) {
  routemanager::RouteInfo route;
  route.FuncKey = "t1/hello/v2";
  route.RuntimeID = "rt-1";
  // NPU has the amount 0 and must not reach the request, hence the single custom entry expected
  // below.
  route.Resource = {"500", "256", std::map<std::string, long long>{{"GPU", 2}, {"NPU", 0}}};
  route.Labels = std::vector<std::string>{"a"};
  route.JobID = "job";
  auto req = GetKillInstanceReq(route);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->tenantid(), "t1");
  EXPECT_EQ(req->funcname(), "hello");
  EXPECT_EQ(req->funcversion(), "v2");
  EXPECT_EQ(req->businessid(), "vqk");
  EXPECT_EQ(req->runtimeid(), "rt-1");
  EXPECT_EQ(req->resourcemetadata().cpu(), 500);
  EXPECT_EQ(req->resourcemetadata().memory(), 256);
  EXPECT_EQ(req->resourcemetadata().customresource().size(), 1u);
  EXPECT_EQ(req->labels(0), "a");
  EXPECT_EQ(req->jobid(), "job");

  route.FuncKey = "short";
  // The CPU "x" is what makes the call return nothing; the error is logged once.
  route.Resource.CPU = "x";
  LogCapture capture;
  EXPECT_FALSE(GetKillInstanceReq(route));
  EXPECT_EQ(capture.Count("failed to get instance resource, err: "), 1);
}

}  // namespace
}  // namespace taskweave::functionbus::proxy::instancemanager::utils
