// Publications against etcd as their readers see them: the function metadata read back with the
// readers' parser and its environment opened with the stored-value work key and the data key,
// aliases read as the routing modules read them, triggers, trace chains and the prefix deletes.
#include "pkg/function-repository/storage/publish/publish.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "pkg/common/aliasroute/aliasroute.h"
#include "pkg/common/crypto/cipher.h"
#include "pkg/common/jsoncodec/reader.h"
#include "pkg/function-repository/config/config.h"
#include "pkg/function-repository/errmsg/errmsg.h"
#include "pkg/function-repository/pkgstore/pkgstore.h"
#include "pkg/function-repository/storage/layer_records.h"
#include "pkg/function-repository/utils/utils.h"
#include "test/support/keys/environment.h"
#include "test/support/repostore/repostore.h"

namespace taskweave::function_repository::storage::publish {
namespace {

namespace keys = ::taskweave::test::support::keys;
namespace rs = ::taskweave::test::support::repostore;

// Commits publications in transactions, reads the raw etcd values back, and compares them with
// exact JSON or with what the readers' parsers return. The key cases are plain string comparisons;
// the other tests share a fixture that gives each process its own business segment, installs
// configuration and a bucket chooser, and deletes the published prefixes afterwards. Reads go
// straight to etcd, not through a transaction, so a change has to be committed before an assertion
// can see it.
const keys::Fixture* gKeys = nullptr;
// Registration happens during static initialisation, before the tests run, as googletest requires
// for the environment's set-up to precede the first test. Googletest owns the environment, so it
// must not be deleted here.
const auto* const gKeysEnv =
    ::testing::AddGlobalTestEnvironment(new keys::FixtureEnvironment("publish_test", &gKeys));

// An empty part ends the key even when later parts are given: a trigger with no version but with
// "id1" yields a key ending in "version/". An empty product does not end it; the tenant segment is
// then "t" instead of "t@p1".
TEST(PublishKeys, BuildersStopOnEmptyParts) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {BuildFunctionRegisterKey("b", "t", "", "f", "$latest"),
       "/zd/functions/business/b/tenant/t/function/f/version/$latest"},
      {BuildFunctionRegisterKey("b", "t", "p1", "f", "$latest"),
       "/zd/functions/business/b/tenant/t@p1/function/f/version/$latest"},
      {BuildFunctionRegisterKey("b", "t", "", "f", ""),
       "/zd/functions/business/b/tenant/t/function/f/version/"},
      {BuildFunctionRegisterKey("b", "t", "", "", "1"),
       "/zd/functions/business/b/tenant/t/function/"},
      {BuildAliasRegisterKey("b", "t", "", "f", "prod"),
       "/zd/aliases/business/b/tenant/t/function/f/prod"},
      {BuildAliasRegisterKey("b", "t", "", "f", ""), "/zd/aliases/business/b/tenant/t/function/f/"},
      {BuildTriggerRegisterKey("b", "t", "", "f", "HTTP", "prod", "id1"),
       "/zd/triggers/triggerType/HTTP/business/b/tenant/t/function/f/version/prod/id1"},
      {BuildTriggerRegisterKey("b", "t", "", "f", "HTTP", "prod", ""),
       "/zd/triggers/triggerType/HTTP/business/b/tenant/t/function/f/version/prod/"},
      {BuildTriggerRegisterKey("b", "t", "", "f", "HTTP", "", "id1"),
       "/zd/triggers/triggerType/HTTP/business/b/tenant/t/function/f/version/"},
      {BuildTriggerRegisterKey("b", "t", "", "", "HTTP", "1", "id1"),
       "/zd/triggers/triggerType/HTTP/business/b/tenant/t/function/"},
      {BuildTriggerRegisterKey("b", "t", "", "f", "", "1", "id1"), "/zd/triggers/triggerType/"},
      {BuildTraceChainRegisterKey("f", "b", "t", "p"),
       "/zd/functionchains/business/b/tenant/t@p/function/f"},
  };
  // EXPECT lets the remaining cases run after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

class PublishTest : public rs::RecordTest {
 protected:
  void SetUp() override {
    // The base set-up comes first so that the tenant, configuration and chooser set below are the
    // ones in force when a test starts.
    RecordTest::SetUp();
    // The process id keeps concurrent runs against one etcd apart. Tests within one process share
    // the value, so each has to clean up after itself.
    business_ = "pub" + std::to_string(::getpid());
    tenant_ = {business_, "t1", ""};
    // Publishing takes no tenant arguments and finds the tenant through the transaction's context,
    // so this must precede any publication. The empty product makes the tenant segment plain "t1".
    ctx_.InitTenantInfo(tenant_);
    config::Configs cfg;
    // The prefix goes in front of stored and derived environment names alike: MY_VAR is published
    // as P_MY_VAR.
    cfg.Function.Default.EnvPrefix = "P_";
    cfg.URN = {"sn:cn:faas", "zone1", ""};
    cfg.Env.TimeZone = "Asia/Shanghai";
    // The Python and Java paths differ so that the expected environments show which runtime's
    // paths were chosen: python3.7 gets the Python pair, go1.13 gets neither pair.
    cfg.Env.PythonLdPath = "/py/lib";
    cfg.Env.PythonPath = "/py";
    cfg.Env.JavaPath = "/java";
    cfg.Env.JavaLdPath = "/java/lib";
    config::SetConfig(cfg);
    // Only the chooser is replaced; the other components stay as they were installed.
    pkgstore::Components parts = pkgstore::Current();
    // Both buckets belong to the test's business. Code refers to "bk" and the layer to "lbk", so a
    // mix-up would show in the published application id and URL.
    parts.chooser = pkgstore::NewStrixBucketChooser(
        {{"bk", business_, "app-1", "never-published", "http://bucket.one", 1, "", "", ""},
         {"lbk", business_, "app-l", "never-published", "http://bucket.layers", 1, "", "", ""}});
    pkgstore::Install(parts);
  }
  void TearDown() override {
    // The slash after the business keeps the deletion for "pub12" away from the keys of "pub123".
    // Triggers need a separate delete because their type comes before the business in the key.
    // Failures are ignored, as this is only clean-up.
    for (const char* family : {"/zd/functions", "/zd/aliases", "/zd/functionchains"}) {
      (void)rs::SharedClient().Delete(rs::Call(),
                                      std::string(family) + "/business/" + business_ + "/",
                                      {common::etcd3::WithPrefix()});
    }
    (void)rs::SharedClient().Delete(rs::Call(),
                                    "/zd/triggers/triggerType/HTTP/business/" + business_ + "/",
                                    {common::etcd3::WithPrefix()});
    RecordTest::TearDown();
  }

  // An absent key gives an empty list, not an error. A failed read also returns an empty list but
  // records a test failure first, so a check for "nothing published" cannot pass because of a read
  // error.
  std::vector<std::string> Values(const std::string& key, bool prefix = false) {
    auto v = prefix ? rs::SharedClient().GetValues(rs::Call(), key, {common::etcd3::WithPrefix()})
                    : rs::SharedClient().GetValues(rs::Call(), key);
    EXPECT_TRUE(v) << v.error().Text();
    return v ? *v : std::vector<std::string>{};
  }

  // Builds a $latest version with an object-storage package and no layers. Tests change the copy
  // they receive, so a value altered here also has to be altered in the expected JSON.
  FunctionVersionValue Version() {
    FunctionVersionValue v;
    v.Function.Name = "0-svc-f";
    v.Function.Description = "fn";
    v.Function.CreateTime = "2026-12-16 10:00:00.5 UTC";
    v.Function.ReversedConcurrency = 3;
    v.FunctionVersion.Version = "$latest";
    v.FunctionVersion.RevisionID = "20261216100000";
    v.FunctionVersion.Runtime = "python3.7";
    v.FunctionVersion.Handler = "index.handler";
    v.FunctionVersion.Memory = 256;
    v.FunctionVersion.CPU = 500;
    v.FunctionVersion.Timeout = 30;
    v.FunctionVersion.StatefulFlag = 1;
    v.FunctionVersion.MaxInstance = 10;
    v.FunctionVersion.MinInstance = 1;
    v.FunctionVersion.ConcurrentNum = 2;
    v.FunctionVersion.Package.StorageType = "s3";
    // The digest and size appear in the function metadata as CodeSha256 and CodeSize, while the
    // bucket and object go into the code metadata.
    v.FunctionVersion.Package.S3Package = {"abc123", 4096, "bk", "f-1700000000000"};
    // The stored FAAS_FUNCTION_MEMORY of "1" deliberately disagrees with the 256 in Memory. The
    // published environment keeps "1"; 256 is used only when the stored environment has no such
    // entry.
    auto env = utils::EncodeEnv(
        std::map<std::string, std::string>{{"FAAS_FUNCTION_MEMORY", "1"}, {"MY_VAR", "x"}});
    EXPECT_TRUE(env);
    v.FunctionVersion.Environment = *env;
    return v;
  }

  // The empty product and $latest match the fixture's tenant and Version(); another version needs
  // its own key.
  std::string FunctionKey(std::string_view name = "0-svc-f") {
    return BuildFunctionRegisterKey(business_, "t1", "", name, "$latest");
  }

  // The environment JSON a reader recovers: envKey opened with the stored-value work key, then
  // the environment with that key.
  std::string OpenEnvironment(const common::metadata::EnvMetaData& env) {
    auto key = utils::DecryptETCDValue(env.EnvKey);
    EXPECT_TRUE(key) << key.error().Text();
    // ASSERT cannot be used in a function that returns a value, so a failed decryption returns
    // early instead of dereferencing an error.
    if (!key) return {};
    EXPECT_EQ(key->size(), 64u);
    auto text = common::crypto::Decrypt(env.Environment, *key);
    EXPECT_TRUE(text) << text.error().Text();
    return text ? *text : std::string();
  }

  // Every key a test writes or reads must carry this segment, or the clean-up will miss it.
  std::string business_;
};

TEST_F(PublishTest, FunctionVersionAsItsReadersSeeIt) {
  FunctionVersionValue v = Version();
  // The layer record has to exist before a version naming it is published, since publishing
  // resolves the layer and fails when it is missing.
  ASSERT_TRUE(InTxn([&](Txn& txn) {
    LayerValue layer;
    layer.Package.StorageType = "s3";
    layer.Package.S3Package = {"layersha", 100, "lbk", "base-1"};
    if (auto st = CreateLayer(txn, "base", 1, layer); !st) return st;
    return Ok();
  }));
  // Name and version must match the layer created above.
  v.FunctionLayer = {{"base", 1, 0}};
  ASSERT_TRUE(InTxn([&](Txn& txn) { return SavePublishFuncVersion(txn, v); }));
  auto raw = Values(FunctionKey());
  ASSERT_EQ(raw.size(), 1u);
  auto f = common::metadata::ParseFunction(raw[0]);
  ASSERT_TRUE(f) << f.error().Text();
  // One encoder: the readers' own encoder writes the same bytes back.
  EXPECT_EQ(common::metadata::MarshalFunction(*f), raw[0]);
  // Searching backwards from position 0 makes this a starts-with test. The whole value cannot be
  // compared because the encrypted environment changes on each publication. The layer's digest
  // comes from its record, its application id and URL from the chooser entry for "lbk".
  EXPECT_EQ(
      raw[0].rfind(
          R"({"funcMetaData":{"layers":[{"appId":"app-l","bucketId":"lbk","objectId":"base-1","bucketUrl":"http://bucket.layers","sha256":"layersha","code_type":"","code_url":"","code_filename":"","func_code":{"file":"","link":""}}],"name":"0-svc-f","description":"fn",)",
          0),
      0u)
      << raw[0];
  // The sha256 here is empty even though the package has a digest; "abc123" is published as
  // CodeSha256 instead.
  EXPECT_NE(
      raw[0].find(
          R"("codeMetaData":{"storage_type":"s3","appId":"app-1","bucketId":"bk","objectId":"f-1700000000000","bucketUrl":"http://bucket.one","sha256":"",)"),
      std::string::npos)
      << raw[0];
  // This string stands in both chooser entries, so the check covers the code bucket and the layer
  // bucket.
  EXPECT_EQ(raw[0].find("never-published"), std::string::npos);

  const auto& m = f->FuncMetaData;
  // The URN joins the configured prefix and zone with the business, tenant and function name; the
  // version URN appends ":$latest".
  EXPECT_EQ(m.FunctionURN, "sn:cn:faas:zone1:" + business_ + ":t1:function:0-svc-f");
  EXPECT_EQ(m.FunctionVersionURN, m.FunctionURN + ":$latest");
  EXPECT_EQ(m.CodeSize, 4096);
  EXPECT_EQ(m.CodeSha256, "abc123");
  EXPECT_EQ(m.Created, "2026-12-16 10:00:00.5 UTC");
  EXPECT_TRUE(m.StatefulFlag);
  EXPECT_EQ(m.PublishTime, "");
  EXPECT_EQ(f->ResourceMetaData.Memory, 256);
  EXPECT_EQ(f->ExtendedMetaData.InstanceMetaData.MaxInstance, 10);
  // Names come out sorted, which makes an exact comparison possible. The region is the zone from
  // the URN configuration, and the language is the version's runtime.
  EXPECT_EQ(
      OpenEnvironment(f->EnvMetaData),
      R"({"P_FAAS_FUNCTION_LANGUAGE":"python3.7","P_FAAS_FUNCTION_LD_LIBRARY_PATH":"/py/lib",)"
      R"("P_FAAS_FUNCTION_MEMORY":"1","P_FAAS_FUNCTION_PYTHON_PATH":"/py",)"
      R"("P_FAAS_FUNCTION_REGION":"zone1","P_FAAS_FUNCTION_TIMEZONE":"Asia/Shanghai",)"
      R"("P_MY_VAR":"x"})");

  // A second publication draws a new data key; the content is the same.
  ASSERT_TRUE(InTxn([&](Txn& txn) { return SavePublishFuncVersion(txn, v); }));
  auto again = common::metadata::ParseFunction(Values(FunctionKey()).at(0));
  ASSERT_TRUE(again);
  // Republishing an unchanged version still changes the stored bytes, so comparing raw values
  // cannot tell whether the function itself changed.
  EXPECT_NE(again->EnvMetaData.EnvKey, f->EnvMetaData.EnvKey);
  EXPECT_NE(again->EnvMetaData.Environment, f->EnvMetaData.Environment);
  EXPECT_EQ(OpenEnvironment(again->EnvMetaData), OpenEnvironment(f->EnvMetaData));
}

// The steps build on each other: the version record and the empty chooser installed early on carry
// over into the later failure cases.
TEST_F(PublishTest, LocalPackagesLayersAndFailures) {
  FunctionVersionValue v = Version();
  v.FunctionVersion.Package = {"local", {}, {"/code/f"}};
  v.FunctionVersion.Runtime = "go1.13";
  // With nothing stored, the environment is still published, made up of derived entries only.
  v.FunctionVersion.Environment.clear();
  pkgstore::Components parts = pkgstore::Current();
  parts.chooser = pkgstore::NewStrixBucketChooser({});  // a local package needs no bucket
  pkgstore::Install(parts);
  ASSERT_TRUE(InTxn([&](Txn& txn) { return SavePublishFuncVersion(txn, v); }));
  auto raw = Values(FunctionKey()).at(0);
  // A version without layers publishes an empty array, not null or a missing member.
  EXPECT_NE(raw.find(R"("layers":[])"), std::string::npos) << raw;
  auto f = common::metadata::ParseFunction(raw);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->CodeMetaData.StorageType, "local");
  EXPECT_EQ(f->CodeMetaData.LocalMetaData.CodePath, "/code/f");
  EXPECT_EQ(f->CodeMetaData.S3MetaData, common::metadata::S3MetaData{});
  // Memory falls back to the version's 256 here, and go1.13 adds no library path entries.
  EXPECT_EQ(OpenEnvironment(f->EnvMetaData),
            R"({"P_FAAS_FUNCTION_LANGUAGE":"go1.13","P_FAAS_FUNCTION_MEMORY":"256",)"
            R"("P_FAAS_FUNCTION_REGION":"zone1","P_FAAS_FUNCTION_TIMEZONE":"Asia/Shanghai"})");

  // A missing layer version publishes nothing: the whole transaction carries no put.
  v.Function.Name = "g";
  v.FunctionLayer = {{"gone", 3, 0}};
  auto st = InTxn([&](Txn& txn) { return SavePublishFuncVersion(txn, v); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(errmsg::Is(st.error(), errmsg::KVNotExist())) << st.error().Text();
  // "g" was never published, so an empty result shows that no put got through; the earlier name
  // already holds a value.
  EXPECT_TRUE(Values(FunctionKey("g")).empty());

  // An object-storage package whose bucket is not configured: 121026.
  v.FunctionLayer.clear();
  // The layers are cleared first so that the missing layer cannot be what makes this publication
  // fail.
  v.FunctionVersion.Package = {"s3", {"s", 1, "nobucket", "o"}, {}};
  st = InTxn([&](Txn& txn) { return SavePublishFuncVersion(txn, v); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().CodeOr(0), pkgstore::kBucketNotFound);

  // Without a tenant.
  rs::FixedContext none;
  // The transaction is built by hand because the fixture's own context carries a tenant. It is
  // never committed.
  Txn txn = NewTxn(*store_.kv, none);
  auto noTenant = SavePublishFuncVersion(txn, v);
  ASSERT_FALSE(noTenant);
  // The record still names the unconfigured bucket, yet the tenant error is the one returned, so
  // the tenant is checked before the bucket is looked up.
  EXPECT_EQ(noTenant.error().CodeOr(0), errmsg::kTenantInfoNotExist);
}

TEST_F(PublishTest, AliasesTriggersChainsAndPrefixDeletes) {
  const std::string fURN = "urn:f";
  ASSERT_TRUE(InTxn([&](Txn& txn) -> Status {
    // One name is a prefix of the other, so a delete for "f" that matched too widely would also
    // remove the publications of "fx".
    for (const char* fn : {"f", "fx"}) {
      if (auto st = CreateAliasEtcd(txn, fn, "urn:f:prod", fURN, "urn:f:2", "prod", "2", "r1", "d",
                                    {{"urn:f:2", 70}, {"urn:f:1", 30}});
          !st) {
        return st;
      }
      TriggerValue trig;
      trig.TriggerID = std::string("id-") + fn;
      trig.TriggerType = "HTTP";
      model::HTTPTriggerSpec spec;
      // These three values lead the published JSON as funcId, triggerId and triggerType.
      spec.TriggerSpec = {"urn:f:prod", trig.TriggerID, "HTTP"};
      spec.AppSecret = "sealed";
      if (auto st = AddTrigger(txn, fn, "prod", trig, spec); !st) return st;
      FunctionVersionValue v = Version();
      v.Function.Name = fn;
      if (auto st = SavePublishFuncVersion(txn, v); !st) return st;
    }
    return Ok();
  }));
  const std::string aliasKey = BuildAliasRegisterKey(business_, "t1", "", "f", "prod");
  auto alias = Values(aliasKey).at(0);
  // The exact text pins the member order and shows that routing entries keep the order given, 70
  // before 30.
  EXPECT_EQ(alias,
            R"({"aliasUrn":"urn:f:prod","functionUrn":"urn:f","functionVersionUrn":"urn:f:2",)"
            R"("name":"prod","functionVersion":"2","revisionId":"r1","description":"d",)"
            R"("routingconfig":[{"functionVersionUrn":"urn:f:2","weight":70},)"
            R"({"functionVersionUrn":"urn:f:1","weight":30}]})");
  // The routing modules parse into their own type, so this catches a member name that differs
  // between writer and reader.
  auto read = common::jsoncodec::Unmarshal<common::aliasroute::Alias>(alias);
  ASSERT_TRUE(read) << read.error().Text();
  ASSERT_TRUE(read->RoutingConfigs);
  EXPECT_EQ(read->RoutingConfigs->at(0).Weight, 70);
  EXPECT_EQ(read->AliasURN, "urn:f:prod");
  auto trigger =
      Values(BuildTriggerRegisterKey(business_, "t1", "", "f", "HTTP", "prod", "id-f")).at(0);
  EXPECT_EQ(trigger.rfind(R"({"funcId":"urn:f:prod","triggerId":"id-f","triggerType":"HTTP",)", 0),
            0u)
      << trigger;

  // The chain is saved through the store directly, so it can be read back without a commit.
  ASSERT_TRUE(SaveTraceChainInfo(kv_, business_, "t1", "", "f", "a->b"));
  EXPECT_EQ(Values(BuildTraceChainRegisterKey("f", business_, "t1", "")).at(0), "a->b");

  // The first two deletes are given the tenant explicitly; the alias and trigger deletes take only
  // the function name and rely on the transaction's context, so both must name the same tenant.
  ASSERT_TRUE(InTxn([&](Txn& txn) -> Status {
    DeleteAllPublishFunction(txn, "f", business_, "t1", "");
    DeleteTraceChainInfo(txn, "f", business_, "t1", "");
    if (auto st = DeleteAliasByFuncNameEtcd(txn, "f"); !st) return st;
    return DeleteTriggerByFuncName(txn, "f");
  }));
  const std::string b = business_;
  struct Left {
    std::string prefix;
    std::size_t count;
  } left[] = {
      {"/zd/functions/business/" + b + "/tenant/t1/function/f/", 0},
      {"/zd/functions/business/" + b + "/tenant/t1/function/fx/", 1},
      {"/zd/aliases/business/" + b + "/tenant/t1/function/f/", 0},
      {"/zd/aliases/business/" + b + "/tenant/t1/function/fx/", 1},
      {"/zd/triggers/triggerType/HTTP/business/" + b + "/tenant/t1/function/f/", 0},
      {"/zd/triggers/triggerType/HTTP/business/" + b + "/tenant/t1/function/fx/", 1},
      {"/zd/functionchains/business/" + b + "/tenant/t1/function/f", 0},
  };
  // Keys are counted by prefix. The chain prefix has no closing slash and would also match a chain
  // of "fx", but only "f" was given one, so zero is still the right count.
  for (const auto& l : left) EXPECT_EQ(Values(l.prefix, true).size(), l.count) << l.prefix;

  // A cancelled transaction leaves the publications as they were.
  {
    // "fx" is used because "f" is already gone; its value can remain only if the buffered delete
    // was dropped.
    Txn txn = NewTxn(*store_.kv, ctx_);
    DeletePublishFunction(txn, "fx", business_, "t1", "", "$latest");
    txn.Cancel();
  }
  EXPECT_EQ(Values(FunctionKey("fx")).size(), 1u);
}

}  // namespace
}  // namespace taskweave::function_repository::storage::publish
