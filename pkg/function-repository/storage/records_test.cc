// The stored JSON of every value record, and how stored texts read back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/jsoncodec/writer.h"
#include "pkg/function-repository/storage/tables.h"

namespace taskweave::function_repository::storage {
namespace {

namespace jc = common::jsoncodec;
using Clock = std::chrono::system_clock;

// 2026-12-13T10:30:10.5Z
const Clock::time_point kStamp = Clock::from_time_t(1797157810) + std::chrono::milliseconds(500);

class RecordsTest : public ::testing::Test {
 protected:
  // The times' form depends on the local zone: UTC here, restored afterwards.
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) oldTz_ = tz;
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
  }
  void TearDown() override {
    if (oldTz_) {
      ::setenv("TZ", oldTz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  std::optional<std::string> oldTz_;
};

FunctionVersionValue S3Version() {
  FunctionVersionValue v;
  v.Function = {"0-svc-fn",
                0,
                2,
                "d",
                std::map<std::string, std::string>{{"b", "2"}, {"a", "<&>"}},
                "2026-12-13 10:30:10.500 UTC",
                ""};
  auto& fv = v.FunctionVersion;
  fv.Package.StorageType = "s3";
  fv.Package.S3Package = {"ab12", 1024, "bk", "obj-1"};
  fv.RevisionID = "202612131030105";
  fv.Handler = "main";
  fv.CPU = 500;
  fv.Memory = 256;
  fv.Runtime = "python3.9";
  fv.Timeout = 60;
  fv.Version = "$latest";
  fv.Description = "$latest";
  fv.PublishTime = "2026-12-13 10:30:10.500 UTC";
  fv.MaxInstance = 10;
  fv.ConcurrentNum = 1;
  fv.ExtendedTimeout = std::map<std::string, std::int64_t>{{"init", 30}};
  v.FunctionLayer = {{"base", 3, 0}, {"extra", 12, 1}};
  return v;
}

// Hand-derived from the records' field lists: members in field order, the package's embedded
// records flat, absent maps null, "<", ">" and "&" escaped.
TEST_F(RecordsTest, FunctionVersionGolden) {
  const std::string s3 =
      R"({"Function":{"Name":"0-svc-fn","ReversedConcurrency":0,"Version":2,"Description":"d",)"
      R"("Tag":{"a":"\u003c\u0026\u003e","b":"2"},"CreateTime":"2026-12-13 10:30:10.500 UTC",)"
      R"("UpdateTime":""},"FunctionVersion":{"Package":{"StorageType":"s3","Signature":"ab12",)"
      R"("Size":1024,"BucketID":"bk","ObjectID":"obj-1","CodePath":""},)"
      R"("RevisionID":"202612131030105","Handler":"main","CPU":500,"Memory":256,)"
      R"("Runtime":"python3.9","Timeout":60,"Version":"$latest","Environment":"",)"
      R"("CustomResources":"","Description":"$latest","StatefulFlag":0,)"
      R"("PublishTime":"2026-12-13 10:30:10.500 UTC","MinInstance":0,"MaxInstance":10,)"
      R"("ConcurrentNum":1,"Status":"","InstanceNum":0,"HookHandler":null,)"
      R"("ExtendedHandler":null,"ExtendedTimeout":{"init":30}},)"
      R"("FunctionLayer":[{"Name":"base","Version":3,"Order":0},)"
      R"({"Name":"extra","Version":12,"Order":1}]})";
  EXPECT_EQ(jc::Marshal(S3Version()), s3);
  EXPECT_EQ(*jc::Unmarshal<FunctionVersionValue>(s3), S3Version());

  FunctionVersionValue local;
  local.Function.Name = "fn";
  local.FunctionVersion.Package.StorageType = "local";
  local.FunctionVersion.Package.LocalPackage.CodePath = "/tmp/fn/code";
  const std::string text = jc::Marshal(local);
  EXPECT_NE(text.find(R"("Package":{"StorageType":"local","Signature":"","Size":0,"BucketID":"",)"
                      R"("ObjectID":"","CodePath":"/tmp/fn/code"})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("FunctionLayer":[]})"), std::string::npos) << text;

  // The package's object fields land in the embedded record; null layers read as none; members
  // in any letter case and unknown members are read as the worker manager's peers write them.
  auto read = jc::Unmarshal<FunctionVersionValue>(
      R"({"FunctionVersion":{"package":{"StorageType":"s3","BucketID":"b","ObjectID":"o"},)"
      R"("Extra":1},"FunctionLayer":null})");
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->FunctionVersion.Package.S3Package.BucketID, "b");
  EXPECT_EQ(read->FunctionVersion.Package.S3Package.ObjectID, "o");
  EXPECT_TRUE(read->FunctionLayer.empty());
}

TEST_F(RecordsTest, TriggerGolden) {
  TriggerValue v;
  v.TriggerID = "6f1c8a2e-0000-4000-8000-000000000001";
  v.FuncName = "0-svc-fn";
  v.TriggerType = "HTTP";
  v.RevisionID = "20261213103010";
  auto spec = std::make_shared<HTTPTriggerEtcdSpec>();
  spec->HTTPMethod = "GET/POST";
  spec->ResourceID = "shop/orders";
  spec->AuthFlag = true;
  spec->AuthAlgorithm = "HMAC-SHA256";
  spec->TriggerURL = "https://gw.example/t/1/shop/orders";
  spec->AppID = "app";
  spec->AppSecret = "00ff:abcd";
  v.EtcdSpec = spec;
  v.RawEtcdSpec.text = R"({"stale":true})";  // replaced by the trigger settings object's encoding
  v.CreateTime = kStamp;
  v.UpdateTime = kStamp + std::chrono::seconds(1);
  const std::string specText =
      R"({"HTTPMethod":"GET/POST","ResourceID":"shop/orders","AuthFlag":true,)"
      R"("AuthAlgorithm":"HMAC-SHA256","TriggerURL":"https://gw.example/t/1/shop/orders",)"
      R"("AppID":"app","AppSecret":"00ff:abcd"})";
  const std::string stored =
      R"({"TriggerID":"6f1c8a2e-0000-4000-8000-000000000001","FuncName":"0-svc-fn",)"
      R"("TriggerType":"HTTP","RevisionID":"20261213103010","EtcdSpec":)" +
      specText + R"(,"CreateTime":"2026-12-13T10:30:10.5Z","UpdateTime":"2026-12-13T10:30:11.5Z"})";
  EXPECT_EQ(jc::Marshal(v), stored);
  EXPECT_EQ(v.RawEtcdSpec.text, R"({"stale":true})");  // the caller's record is untouched

  auto back = jc::Unmarshal<TriggerValue>(stored);
  ASSERT_TRUE(back) << back.error().Text();
  ASSERT_NE(back->HTTPSpec(), nullptr);
  EXPECT_EQ(*back->HTTPSpec(), *spec);
  EXPECT_EQ(back->RawEtcdSpec.text, specText);
  EXPECT_EQ(back->CreateTime, kStamp);
  EXPECT_EQ(jc::Marshal(*back), stored);

  // Without a trigger settings object: null, which reads back as an empty HTTP trigger settings
  // record.
  TriggerValue bare;
  bare.TriggerType = "HTTP";
  const std::string bareText = jc::Marshal(bare);
  EXPECT_EQ(bareText,
            R"({"TriggerID":"","FuncName":"","TriggerType":"HTTP","RevisionID":"","EtcdSpec":null,)"
            R"("CreateTime":"0001-01-01T00:00:00Z","UpdateTime":"0001-01-01T00:00:00Z"})");
  auto bareBack = jc::Unmarshal<TriggerValue>(bareText);
  ASSERT_TRUE(bareBack);
  ASSERT_NE(bareBack->HTTPSpec(), nullptr);
  EXPECT_EQ(*bareBack->HTTPSpec(), HTTPTriggerEtcdSpec{});

  struct Case {
    std::string text;
    const char* error;
  };
  const Case bad[] = {
      {R"({"TriggerType":"CRON","EtcdSpec":{}})", "unkown type: CRON"},
      {R"({"TriggerType":"http","EtcdSpec":{}})", "unkown type: http"},
      {R"({"TriggerType":"HTTP"})", nullptr},
      {R"({"TriggerType":"HTTP","EtcdSpec":{"AuthFlag":"yes"}})", nullptr},
  };
  for (const auto& c : bad) {
    auto got = jc::Unmarshal<TriggerValue>(c.text);
    ASSERT_FALSE(got) << c.text;
    if (c.error != nullptr) {
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
  // Any type is written; only "HTTP" reads back.
  TriggerValue cron;
  cron.TriggerType = "CRON";
  EXPECT_NE(jc::Marshal(cron).find(R"("TriggerType":"CRON","RevisionID":"","EtcdSpec":null)"),
            std::string::npos);
}

TEST_F(RecordsTest, OtherValuesGolden) {
  AliasValue alias{"prod", "fn",
                   "2",    "20261213103010",
                   "",     std::map<std::string, std::int64_t>{{"9", 40}, {"10", 60}},
                   kStamp, kStamp};
  struct Case {
    std::string got;
    const char* want;
  };
  LayerValue layer;
  layer.Package.StorageType = "s3";
  layer.Package.S3Package = {"ff00", 10, "bk", "base-1"};
  layer.Description = "d";
  layer.CreateTime = kStamp;
  layer.UpdateTime = kStamp;
  const Case cases[] = {
      {jc::Marshal(alias),
       R"({"Name":"prod","FunctionName":"fn","FunctionVersion":"2","RevisionID":"20261213103010",)"
       R"("Description":"","RoutingConfig":{"10":60,"9":40},"CreateTime":"2026-12-13T10:30:10.5Z",)"
       R"("UpdateTime":"2026-12-13T10:30:10.5Z"})"},
      {jc::Marshal(AliasValue{}),
       R"({"Name":"","FunctionName":"","FunctionVersion":"","RevisionID":"","Description":"",)"
       R"("RoutingConfig":null,"CreateTime":"0001-01-01T00:00:00Z","UpdateTime":"0001-01-01T00:00:00Z"})"},
      {jc::Marshal(AliasRoutingIndexValue{"prod"}), R"({"Name":"prod"})"},
      {jc::Marshal(TriggerFunctionIndexValue{"fn", "prod"}),
       R"({"FunctionName":"fn","VersionOrAlias":"prod"})"},
      {jc::Marshal(FunctionResourceIDIndexValue{}), "{}"},
      {jc::Marshal(ObjectRefIndexValue{18446744073709551615ULL}),
       R"({"RefCnt":18446744073709551615})"},
      {jc::Marshal(UncontrolledObjectValue{kStamp}), R"({"CreateTime":"2026-12-13T10:30:10.5Z"})"},
      {jc::Marshal(layer),
       R"({"Package":{"StorageType":"s3","Signature":"ff00","Size":10,"BucketID":"bk",)"
       R"("ObjectID":"base-1","CodePath":""},"CompatibleRuntimes":null,"Description":"d",)"
       R"("LicenseInfo":"","CreateTime":"2026-12-13T10:30:10.5Z","UpdateTime":"2026-12-13T10:30:10.5Z"})"},
      {jc::Marshal(LayerFunctionIndexValue{}), "{}"},
      {jc::Marshal(LayerCountIndexValue{}), "{}"},
      {jc::Marshal(FunctionStatusValue{"unavailable", 0}),
       R"({"Status":"unavailable","InstanceNum":0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  // Reading: a status in the worker manager's member order; counts that are no uint64; a time
  // with an offset is the same instant; an alias without weights.
  EXPECT_EQ(*jc::Unmarshal<FunctionStatusValue>(R"({"InstanceNum":3,"Status":"available","X":1})"),
            (FunctionStatusValue{"available", 3}));
  EXPECT_EQ(jc::Unmarshal<ObjectRefIndexValue>("{}")->RefCnt, 0u);
  EXPECT_FALSE(jc::Unmarshal<ObjectRefIndexValue>(R"({"RefCnt":-1})"));
  EXPECT_FALSE(jc::Unmarshal<ObjectRefIndexValue>(R"({"RefCnt":1.5})"));
  EXPECT_EQ(
      jc::Unmarshal<UncontrolledObjectValue>(R"({"CreateTime":"2026-12-13T18:30:10.5+08:00"})")
          ->CreateTime,
      kStamp);
  EXPECT_TRUE(jc::Unmarshal<UncontrolledObjectValue>("{}")->CreateTime.IsZero());
  EXPECT_FALSE(jc::Unmarshal<AliasValue>(R"({"RoutingConfig":null})")->RoutingConfig.has_value());
  EXPECT_FALSE(jc::Unmarshal<LayerValue>(R"({"CompatibleRuntimes":null})")->CompatibleRuntimes);
}

// Stored times come back as they were written: the Unix epoch is not the zero time, and years
// far from today are kept.
TEST_F(RecordsTest, StoredTimesKeepEveryInstant) {
  const std::string stamps[] = {"1970-01-01T00:00:00Z", "0001-01-01T00:00:00Z",
                                "3000-01-01T00:00:00.000000001Z", "1500-06-30T12:00:00Z"};
  for (const std::string& t : stamps) {
    const std::string alias = R"({"Name":"a","FunctionName":"fn","FunctionVersion":"1",)"
                              R"("RevisionID":"r","Description":"","RoutingConfig":null,)"
                              R"("CreateTime":")" +
                              t + R"(","UpdateTime":")" + t + R"("})";
    auto a = jc::Unmarshal<AliasValue>(alias);
    ASSERT_TRUE(a) << t << ": " << a.error().Text();
    EXPECT_EQ(jc::Marshal(*a), alias);
    const std::string mark = R"({"CreateTime":")" + t + R"("})";
    auto m = jc::Unmarshal<UncontrolledObjectValue>(mark);
    ASSERT_TRUE(m) << t << ": " << m.error().Text();
    EXPECT_EQ(jc::Marshal(*m), mark);
  }
}

}  // namespace
}  // namespace taskweave::function_repository::storage
