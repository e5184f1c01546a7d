/*
 * Checks the conversion of a published metadata record into a function service, the signature over
 * its configuration spec, the deep copy and the URN and key parsers. The suite creates its work
 * keys once and keeps them in memory; the tests pass a lookup over that map, so conversion and
 * signature run without the process key store. Most tests start from one sample record, vary its
 * runtime, handler or sealed environment key, convert it and compare fields, logs or signatures.
 * The parser tests need no keys and stand outside the fixture.
 */
#include "pkg/worker-manager/apis/faasfunction/faasfunction.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "pkg/common/crypto/cipher.h"
#include "pkg/common/jsoncodec/writer.h"
#include "test/support/keys/keys.h"
#include "test/support/logging/log_capture.h"

namespace taskweave::worker_manager::apis::faasfunction {
namespace {

namespace keys = test::support::keys;

// The JSON form of an empty configuration spec, written out from the record's table: keys in
// order, the omitted ones left out, null for absent layers, hook handlers and mounts.
constexpr std::string_view kEmptySpecJson =
    R"({"layers":null,"functionUrn":"","deadletterConfig":{"url":""},)"
    R"("handler":{"module":"","entry":"","hookHandler":null},"libs":{"libVersionId":"","size":0},)"
    R"("resourceMetaData":{"cpu":0,"memory":0,"customResources":""},)"
    R"("runtime":{"language":"","workimage":"","initimage":""},"autoScalerConfig":{},)"
    R"("version":{"number":0,"name":""},)"
    R"("initializer":{"initializer_handler":"","initializer_timeout":0},)"
    R"("role":{"xrole":"","app_xrole":""},"domain_id":"",)"
    R"("brinDovaService":{"logGroupId":"","logStreamId":""},)"
    R"("traceService":{"tracing_ak":"","tracing_sk":"","project_name":""},)"
    R"("mount_config":{"mount_user":{"user_id":0,"user_group_id":0},"func_mounts":null},)"
    R"("user_type":""})";

// Holds the work keys shared by the tests of the suite, which only read them, so the tests may run
// in any order.
class FaasFunctionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes running at the same time from writing to, or removing,
    // each other's key files.
    const auto dir =
        std::filesystem::temp_directory_path() / ("wm-faasfunction-" + std::to_string(::getpid()));
    auto files = keys::WriteWorkKeyFiles(dir.string());
    ASSERT_TRUE(files) << files.error().Text();
    // The keys are copied out of the result, so the directory can go at once; no test reads the
    // files again.
    workKeys_ = new std::map<std::string, std::string>(files->workKeys);
    std::filesystem::remove_all(dir);
  }
  static void TearDownTestSuite() {
    delete workKeys_;
    workKeys_ = nullptr;
  }

  // An unknown name gives "", as WorkKeyLookup requires. The lambda captures nothing and reads the
  // static map, so it must not be called after TearDownTestSuite.
  WorkKeyLookup Keys() const {
    return [](std::string_view name) {
      auto it = workKeys_->find(std::string(name));
      return it == workKeys_->end() ? std::string() : it->second;
    };
  }
  // Encrypts a text as the publisher or the worker would, depending on the key name. An unknown
  // name throws from at(); a failed encryption marks the test as failed but lets it run on with
  // "".
  std::string Seal(std::string_view plain, const char* keyName) const {
    auto v = common::crypto::Encrypt(plain, workKeys_->at(keyName));
    EXPECT_TRUE(v);
    return v ? *v : std::string();
  }

  // The sample record. Business, tenant, service, function name and version are not set one by
  // one: the conversion takes them from the version URN. A hook handler is set for every runtime,
  // so a test can see which languages keep it.
  static common::metadata::Function Meta(std::string runtime, std::string handler) {
    common::metadata::Function m;
    m.FuncMetaData.FunctionVersionURN = "zd:cn:vqk:tenant1:function:0-svc-fn:$latest";
    m.FuncMetaData.FunctionURN = "zd:cn:vqk:tenant1:function:0-svc-fn";
    m.FuncMetaData.Runtime = std::move(runtime);
    m.FuncMetaData.Handler = std::move(handler);
    m.FuncMetaData.Timeout = 30;
    m.FuncMetaData.HookHandler = std::map<std::string, std::string>{{"init", "a.init"}};
    m.CodeMetaData.S3MetaData.AppID = "app";
    m.CodeMetaData.S3MetaData.BucketID = "bucket";
    m.CodeMetaData.S3MetaData.ObjectID = "object";
    m.CodeMetaData.S3MetaData.BucketURL = "http://b";
    m.EnvMetaData.Environment = "env-cipher";
    m.EnvMetaData.EncryptedUserData = "user-data";
    m.ResourceMetaData.CPU = 500;
    m.ResourceMetaData.Memory = 256;
    // By position these are the maximum scale, the minimum scale and the reserved concurrency, as
    // ConversionFieldsAndEnvironment reads them back: 10, 1 and 2.
    m.ExtendedMetaData.InstanceMetaData = {10, 1, 2};
    return m;
  }

  static std::map<std::string, std::string>* workKeys_;
};
std::map<std::string, std::string>* FaasFunctionTest::workKeys_ = nullptr;

// Covers how the runtime name decides the split of the handler text into module and entry, and
// whether the hook handlers are carried over.
TEST_F(FaasFunctionTest, HandlerPerLanguage) {
  struct Case {
    std::string runtime, handler, module, entry;
    bool hooks;
  };
  // A Node.js handler without a dot serves as both file and entry. Java splits at "::" and keeps
  // the class name without a path. Python splits "main.run" into main.py and run, but "a.b.c" has
  // more than one dot, so the whole text becomes the entry and the module falls back to
  // handler.py.
  const std::vector<Case> cases = {
      {"nodejs12", "index.handler", "/dcache/layer/func/index.js", "handler", false},
      {"nodejs12", "handler", "/dcache/layer/func/handler.js", "handler", false},
      {"java8", "com.example.Handler::handleRequest", "com.example.Handler", "handleRequest",
       false},
      {"java8", "com.example.Handler", "com.example.Handler", "", false},
      {"python3.7", "main.run", "/dcache/layer/func/main.py", "run", true},
      {"python3.7", "a.b.c", "/dcache/layer/func/handler.py", "a.b.c", true},
      {"cpp11", "libfn.so", "/dcache/layer/func/libfn.so", "", true},
      {"posix-custom-runtime", "bootstrap", "", "bootstrap", false},
      {"http", "srv", "", "srv", false},
      {"go1.13", "main", "", "", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.runtime + " " + tc.handler);
    test::support::logging::LogCapture logs;
    FunctionService s;
    // The trailing slashes in "/dcache//" are deliberate input: the expected modules begin with
    // "/dcache/layer/func/", so the handler base must come out with single slashes.
    ASSERT_TRUE(
        TransferRepoMetaToFunctionService(Meta(tc.runtime, tc.handler), s, "/dcache//", Keys()));
    EXPECT_EQ(s.Spec.Configuration.Handler.Module, tc.module);
    EXPECT_EQ(s.Spec.Configuration.Handler.Entry, tc.entry);
    EXPECT_EQ(s.Spec.Configuration.Handler.HookHandler.has_value(), tc.hooks);
    // An unsupported language does not fail the conversion; it leaves module and entry empty and
    // logs one line.
    EXPECT_EQ(logs.Count("unsupported language go1.13"), tc.runtime == "go1.13" ? 1 : 0);
  }
}

// Converts the same record without an environment key, with a good one and with one sealed under
// the wrong key.
TEST_F(FaasFunctionTest, ConversionFieldsAndEnvironment) {
  auto m = Meta("java8", "a::b");
  FunctionService plain;
  ASSERT_TRUE(TransferRepoMetaToFunctionService(m, plain, "/d", Keys()));
  EXPECT_EQ(plain.FuncMeta.BusinessID, "vqk");
  EXPECT_EQ(plain.FuncMeta.TenantID, "tenant1");
  EXPECT_EQ(plain.FuncMeta.ServiceID, "svc");
  EXPECT_EQ(plain.FuncMeta.FuncName, "fn");
  EXPECT_EQ(plain.FuncMeta.FuncVersion, "$latest");
  const auto& c = plain.Spec.Configuration;
  // The name is the last part of "0-svc-fn", without the "0-" prefix and the service.
  EXPECT_EQ(c.FunctionName, "fn");
  EXPECT_EQ(c.Timeout, 30);
  EXPECT_EQ(c.Resource.CPU, 500);
  EXPECT_EQ(c.AutoScalerConfig.MaximumScale, 10);
  EXPECT_EQ(c.AutoScalerConfig.MinimumScale, 1);
  EXPECT_EQ(plain.Spec.Concurrency.ReservedValue, 2);
  EXPECT_EQ(plain.Spec.Code.Location.Nsp.BucketID, "bucket");
  std::vector<std::pair<std::string, std::string>> env;
  for (const auto& e : c.Env) env.emplace_back(e.Name, e.Value);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"BUCKET_APPID", "app"}, {"USER_DATA", "user-data"}, {"WORKER_ENV", "env-cipher"},
      {"BUCKET_ID", "bucket"}, {"OBJECT_ID", "object"},    {"BUCKET_URL", "http://b"}};
  // The order counts, not just the content: Env is a list inside the hashed JSON, so moving an
  // entry would change the signature of a function that did not change.
  EXPECT_EQ(env, want);

  // With an environment key: seven entries, the key first, re-encrypted for the worker.
  m.EnvMetaData.EnvKey = Seal("the-env-key", "dbai-vae");
  FunctionService keyed;
  ASSERT_TRUE(TransferRepoMetaToFunctionService(m, keyed, "/d", Keys()));
  ASSERT_EQ(keyed.Spec.Configuration.Env.size(), 7u);
  const EnvVar& key = keyed.Spec.Configuration.Env[0];
  EXPECT_EQ(key.Name, "ENVIRONMENT_KEY");
  EXPECT_NE(key.Value, m.EnvMetaData.EnvKey);
  auto opened = common::crypto::Decrypt(key.Value, workKeys_->at("lmhw-bpk"));
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "the-env-key");
  EXPECT_EQ(DecryptTrans(key.Value, Keys()), "the-env-key");

  // A key that the stored-value key cannot open leaves the entry empty, with a warning.
  test::support::logging::LogCapture logs;
  // Sealed with the worker key instead of the stored-value key, so the conversion cannot open it.
  // It still succeeds, and the entry keeps its place, which leaves seven entries with an empty
  // first value.
  m.EnvMetaData.EnvKey = Seal("x", "lmhw-bpk");
  FunctionService broken;
  ASSERT_TRUE(TransferRepoMetaToFunctionService(m, broken, "/d", Keys()));
  ASSERT_EQ(broken.Spec.Configuration.Env.size(), 7u);
  EXPECT_EQ(broken.Spec.Configuration.Env[0].Value, "");
  EXPECT_EQ(logs.Count("decrypted env key of function zd:cn:vqk:ten****nt1:function"), 1)
      << logs.Text();
}

// Pins the signature to fixed values. Hashing no bytes returns the FNV offset basis, 2166136261,
// so an empty text still has a non-empty hash.
TEST_F(FaasFunctionTest, SignatureGoldens) {
  // FNV-1a-32 known answers.
  EXPECT_EQ(FnvHash(""), "2166136261");
  EXPECT_EQ(FnvHash("a"), "3826002220");
  EXPECT_EQ(FnvHash("foobar"), "3214735720");

  FunctionService empty;
  // Compares the exact text, because a reordered, renamed or newly omitted field gives every
  // function a new signature, and running instances would then look outdated.
  EXPECT_EQ(common::jsoncodec::Marshal(empty.Spec.Configuration), kEmptySpecJson);
  EXPECT_EQ(GetFunctionSignature(empty, Keys()), FnvHash(kEmptySpecJson));

  // Absent and empty lists and maps are different specs.
  FunctionService emptyLayers = empty;
  // An engaged but empty list is written as [] where an absent one is null, so the hashed bytes
  // differ.
  emptyLayers.Spec.Configuration.Layers.emplace();
  FunctionService emptyHooks = empty;
  emptyHooks.Spec.Configuration.Handler.HookHandler.emplace();
  FunctionService emptyMounts = empty;
  emptyMounts.Spec.Configuration.FuncMountConfig.FuncMounts.emplace();
  const std::string base = GetFunctionSignature(empty, Keys());
  EXPECT_NE(GetFunctionSignature(emptyLayers, Keys()), base);
  EXPECT_NE(GetFunctionSignature(emptyHooks, Keys()), base);
  EXPECT_NE(GetFunctionSignature(emptyMounts, Keys()), base);

  // Fields outside the configuration spec do not count.
  FunctionService other = empty;
  // The code hash and the function key lie beside the configuration spec, not in it, so neither
  // reaches the hashed JSON.
  other.Spec.Code.CodeSha256 = "abc";
  other.FuncMeta.TenantID = "t";
  EXPECT_EQ(GetFunctionSignature(other, Keys()), base);
}

TEST_F(FaasFunctionTest, SignatureHashesThePlainEnvironmentKey) {
  auto m = Meta("java8", "a::b");
  m.EnvMetaData.EnvKey = Seal("the-env-key", "dbai-vae");
  FunctionService a, b;
  ASSERT_TRUE(TransferRepoMetaToFunctionService(m, a, "/d", Keys()));
  ASSERT_TRUE(TransferRepoMetaToFunctionService(m, b, "/d", Keys()));
  // Two conversions of one record give different ciphertexts. Without this the equal signatures
  // below would prove nothing about decryption before hashing.
  ASSERT_NE(a.Spec.Configuration.Env[0].Value, b.Spec.Configuration.Env[0].Value);
  const std::string sig = GetFunctionSignature(a, Keys());
  EXPECT_EQ(sig, GetFunctionSignature(b, Keys()));
  // Rules out that the two signatures matched only because both computations failed and returned
  // "".
  EXPECT_FALSE(sig.empty());

  FunctionService changed = a;
  // The sample has a timeout of 30, so one changed number in the spec is enough for a new
  // signature.
  changed.Spec.Configuration.Timeout = 31;
  EXPECT_NE(GetFunctionSignature(changed, Keys()), sig);
  // The record itself keeps its encrypted value.
  EXPECT_EQ(a.Spec.Configuration.Env[0].Value.find("the-env-key"), std::string::npos);
}

TEST_F(FaasFunctionTest, DeepCopyIsIndependent) {
  FunctionService src;
  // A Python runtime is used because it keeps the hook handlers; the test needs a nested map to
  // change in the copy.
  ASSERT_TRUE(TransferRepoMetaToFunctionService(Meta("python3", "a.b"), src, "/d", Keys()));
  FunctionService dst;
  ASSERT_TRUE(DeepCopy(&src, &dst));
  EXPECT_EQ(common::jsoncodec::Marshal(dst), common::jsoncodec::Marshal(src));
  (*dst.Spec.Configuration.Handler.HookHandler)["init"] = "changed";
  dst.Spec.Configuration.Env[0].Value = "changed";
  EXPECT_EQ(src.Spec.Configuration.Handler.HookHandler->at("init"), "a.init");
  // Without an environment key the first entry is BUCKET_APPID, hence "app".
  EXPECT_EQ(src.Spec.Configuration.Env[0].Value, "app");

  // A null side is reported by name and not dereferenced.
  EXPECT_EQ(DeepCopy(&src, static_cast<FunctionService*>(nullptr)).error().Text(),
            "dst cannot be nil");
  EXPECT_EQ(DeepCopy(static_cast<const FunctionService*>(nullptr), &dst).error().Text(),
            "src cannot be nil");
}

TEST(FaasFunctionParsers, URNsAndKeys) {
  const std::string urn = "zd:cn:vqk:tenant1:function:0-svc-fn:$latest";
  const FunctionKey k = GetFuncMetaByURN(urn);
  EXPECT_EQ(k, (FunctionKey{"vqk", "tenant1", "svc", "fn", "$latest"}));
  EXPECT_EQ(GetFuncNameFromURN(urn), "0-svc-fn");
  EXPECT_EQ(GetTenantIDFromURN(urn), "tenant1");

  const std::string six = "zd:cn:vqk:tenant1:function:0-svc-fn";
  test::support::logging::LogCapture logs;
  // Six parts lack the version. Each parser answers in its own way: the key parser logs and
  // returns an empty key, the name parser returns its whole input and the tenant parser returns
  // "".
  EXPECT_EQ(GetFuncMetaByURN(six), FunctionKey{});
  EXPECT_EQ(logs.Count("function urn " + six + " is not valid"), 1);
  EXPECT_EQ(GetFuncNameFromURN(six), six);
  EXPECT_EQ(GetTenantIDFromURN(six), "");

  // Only the first two dashes of "0-s-f-g" separate: the service is s and the function name keeps
  // its own dash, f-g.
  EXPECT_EQ(GetFuncMetaByEtcdKey("/zd/functions/business/vqk/tenant/t1/function/0-s-f-g/version/2"),
            (FunctionKey{"vqk", "t1", "s", "f-g", "2"}));
  // Instance keys carry further parts after the version; the parser ignores them and reads the
  // same five fields.
  EXPECT_EQ(
      GetFuncMetaByEtcdKey("/zd/instance/business/vqk/tenant/t1/function/0-s-f/version/2/az1/id1"),
      (FunctionKey{"vqk", "t1", "s", "f", "2"}));
  EXPECT_EQ(GetFuncMetaByEtcdKey("/zd/functions/business/vqk/tenant/t1/function/0-s-f"),
            FunctionKey{});
}

}  // namespace
}  // namespace taskweave::worker_manager::apis::faasfunction
