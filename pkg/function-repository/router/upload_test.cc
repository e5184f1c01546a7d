// The code upload over HTTP on real etcd and s3rver: the registration road up to the published
// "$latest" with its package, the revision guard, the previous object freed only when nothing
// names it, and the request's header and multipart edges.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>

#include "pkg/common/metadata/function.h"
#include "pkg/common/strix/strix.h"
#include "pkg/function-repository/config/config.h"
#include "pkg/function-repository/pkgstore/chooser.h"
#include "pkg/function-repository/pkgstore/pkgstore.h"
#include "pkg/function-repository/pkgstore/strix_store.h"
#include "pkg/function-repository/router/api_test_support.h"
#include "pkg/function-repository/router/router.h"
#include "pkg/function-repository/storage/function_version.h"
#include "pkg/function-repository/storage/object.h"
#include "pkg/function-repository/storage/publish/publish.h"
#include "test/support/keys/environment.h"
#include "test/support/objstore/s3rver.h"
#include "test/support/repostore/repostore.h"
#include "test/support/zipfile/zipfile.h"

namespace taskweave::function_repository::router {
namespace {

namespace rs = ::taskweave::test::support::repostore;
namespace os = ::taskweave::test::support::objstore;
namespace keys = ::taskweave::test::support::keys;
namespace zipfile = ::taskweave::test::support::zipfile;
using json = nlohmann::json;

const keys::Fixture* gKeys = nullptr;
const auto* const gKeysEnv = ::testing::AddGlobalTestEnvironment(
    new keys::FixtureEnvironment("upload_routes_test", &gKeys));

constexpr const char* kBoundary = "XyZboundary42";

std::string Multipart(const std::string& field, const std::string& data) {
  return std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + field +
         "\"; filename=\"code.zip\"\r\nContent-Type: application/zip\r\n\r\n" + data + "\r\n--" +
         kBoundary + "--\r\n";
}

class UploadRoutesTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    tenant_ = {"ub" + std::to_string(::getpid()), "t1", ""};
    ctx_.InitTenantInfo(tenant_);
    tmp_ = ::testing::TempDir() + "upload-" + std::to_string(::getpid());
    std::filesystem::create_directories(tmp_);
    config::Configs cfg = FunctionConfig();
    cfg.Function.Package.UploadTempPath = tmp_;
    config::SetConfig(cfg);

    auto& s3rver = os::SharedS3rver();
    bucket_ = os::TestBucket();
    common::strix::Wrapper w;
    auto cli = w.NewStrixClient({false, os::kS3rverAccessKey, os::kS3rverSecretKey,
                                 s3rver.Endpoint(), "", false, 0, 5});
    ASSERT_TRUE(cli) << cli.error().Text();
    store_s3_ = pkgstore::NewStrixObjectStore(std::move(*cli));
    auto chooser = pkgstore::NewStrixBucketChooser(
        {{bucket_, tenant_.BusinessID, "app", "s", "http://u", 1, "", "", ""}});
    pkgstore::Install({pkgstore::NewZipPackageBuilder(
                           {tmp_, 1 << 24, 1 << 24, 100, 5, std::chrono::seconds(5)}),
                       pkgstore::NewS3UploaderBuilder(store_s3_, chooser),
                       pkgstore::NewS3Manager(store_s3_, 600), chooser});
    StartServing();
  }
  void TearDown() override {
    ApiTest::TearDown();
    (void)rs::SharedClient().Delete(rs::Call(), "/zd/functions/business/" + tenant_.BusinessID + "/",
                                    {common::etcd3::WithPrefix()});
    std::filesystem::remove_all(tmp_);
  }
  std::string CreateFunction(const std::string& name) {
    auto a = Call("POST", "/functions",
                  json{{"name", name}, {"runtime", "python3.9"}, {"cpu", 500}, {"memory", 500},
                       {"timeout", 3}, {"environment", {{"K", "v"}}}}
                      .dump());
    EXPECT_EQ(a.status, 200) << a.raw;
    return a.body["result"].value("revisionId", "");
  }
  Answer Upload(const std::string& fn, const std::string& revision, const std::string& zip,
                const std::string& field = "file") {
    return CallWith("PUT", "/functions/" + fn + "/code", Multipart(field, zip),
                    {{"Content-Type", "application/octet-stream;file-size=" +
                                          std::to_string(zip.size()) + ";revision-id=" + revision},
                     {"X-Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}});
  }
  storage::FunctionVersionValue Stored(const std::string& fn) {
    auto v = storage::FunctionVersionGet(*kv_, rs::Call().Ctx,
                                         storage::FunctionVersionKeyOf(tenant_, fn, "$latest"));
    EXPECT_TRUE(v) << v.error().Text();
    return v ? *v : storage::FunctionVersionValue{};
  }
  std::string tmp_;
  std::string bucket_;
  std::shared_ptr<const pkgstore::ObjectStore> store_s3_;
};

TEST(UploadFileInfo, ContentTypeParameters) {
  auto info = GetFileInfo("application/octet-stream; file-size=2048 ;revision-id=R;bare;x=");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->at("file-size"), "2048");
  EXPECT_EQ(info->at("revision-id"), "R");
  EXPECT_EQ(info->at("x"), "");
  EXPECT_EQ(info->size(), 3u) << "the media type and a part without '=' are skipped";
  EXPECT_EQ(GetFileInfo("").error().Text(), "the value of contentType is empty");
  std::string hundred = "a=1";
  for (int i = 1; i < 100; ++i) hundred += ";a=1";
  EXPECT_TRUE(GetFileInfo(hundred));
  EXPECT_EQ(GetFileInfo(hundred + ";a=1").error().Text(), "the value of contentType is out of rang");
}

TEST_F(UploadRoutesTest, UploadSwitchesLatestToTheNewPackageAndPublishesIt) {
  const std::string revision = CreateFunction("0-svc-hello");
  auto zip = zipfile::Bytes({{"main.py", "def handler(e, c):\n  return 1\n"}});
  ASSERT_TRUE(zip);
  auto up = Upload("urn:zone1:" + tenant_.BusinessID + ":t1:function:0-svc-hello:$latest",
                   revision, *zip);
  ASSERT_EQ(up.status, 200) << up.raw;
  const json& r = up.body["result"];
  EXPECT_EQ(r["revisionId"], revision) << "an upload keeps the revision id";
  EXPECT_EQ(r["codeSize"], zip->size());
  EXPECT_EQ(r["environment"]["K"], "v");
  const auto v = Stored("0-svc-hello");
  const std::string object = v.FunctionVersion.Package.S3Package.ObjectID;
  EXPECT_EQ(object.rfind("hello-", 0), 0u) << object;
  EXPECT_EQ(v.FunctionVersion.Package.S3Package.BucketID, bucket_);

  auto pub = rs::SharedClient().GetValues(
      rs::Call(), storage::publish::BuildFunctionRegisterKey(tenant_.BusinessID, "t1", "",
                                                             "0-svc-hello", "$latest"));
  ASSERT_TRUE(pub);
  ASSERT_EQ(pub->size(), 1u);
  auto parsed = common::metadata::ParseFunction(pub->at(0));
  ASSERT_TRUE(parsed) << parsed.error().Text();
  EXPECT_NE(pub->at(0).find(object), std::string::npos) << "the publication names the package";
  auto ref = storage::ObjectRefIndexGet(*kv_, rs::Call().Ctx,
                                        storage::ObjectRefIndexKeyOf(tenant_, bucket_, object));
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->RefCnt, 1u);

  // A second upload frees the first object, which only "$latest" named.
  auto again = Upload("urn:zone1:" + tenant_.BusinessID + ":t1:function:0-svc-hello:$latest",
                      revision, *zip);
  ASSERT_EQ(again.status, 200) << again.raw;
  EXPECT_NE(Stored("0-svc-hello").FunctionVersion.Package.S3Package.ObjectID, object);
  EXPECT_FALSE(storage::ObjectRefIndexGet(*kv_, rs::Call().Ctx,
                                          storage::ObjectRefIndexKeyOf(tenant_, bucket_, object)));
  EXPECT_FALSE(storage::UncontrolledObjectGet(
      *kv_, rs::Call().Ctx, storage::UncontrolledObjectKeyOf(tenant_, bucket_, object)))
      << "the deleted object's mark goes with it";
}

TEST_F(UploadRoutesTest, RoadCreateUploadPublish) {
  config::Configs cfg = config::GetConfig();
  cfg.Function.VersionMax = 5;
  config::SetConfig(cfg);
  const std::string revision = CreateFunction("road");
  auto zip = zipfile::Bytes({{"main.py", "x = 1\n"}});
  ASSERT_TRUE(zip);
  auto publish = [&](const std::string& rev) {
    return Call("POST", "/functions/road/versions",
                json{{"revisionId", rev}, {"description", "first"}}.dump());
  };
  auto early = publish(revision);
  EXPECT_EQ(early.body.value("message", ""),
            "empty function version's bucket info. check input parameters")
      << "nothing to publish before the upload";
  ASSERT_EQ(Upload("road", revision, *zip).status, 200);
  auto stale = publish("old");
  EXPECT_EQ(stale.body.value("code", -1), 4134) << stale.raw;
  auto first = publish(revision);
  ASSERT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(first.body["result"]["revisionId"], revision);
  EXPECT_EQ(first.body["result"]["versionDesc"], "$latest");
  auto dup = publish(revision);
  EXPECT_EQ(dup.body.value("code", -1), 4114) << dup.raw;
  EXPECT_EQ(dup.body.value("message", ""), "duplicate publish");

  auto one = storage::FunctionVersionGet(*kv_, rs::Call().Ctx,
                                         storage::FunctionVersionKeyOf(tenant_, "road", "1"));
  ASSERT_TRUE(one) << one.error().Text();
  EXPECT_EQ(one->FunctionVersion.Description, "first");
  const auto& s3 = one->FunctionVersion.Package.S3Package;
  EXPECT_EQ(s3.ObjectID, Stored("road").FunctionVersion.Package.S3Package.ObjectID);
  EXPECT_EQ(Stored("road").Function.Version, 1);
  auto pub = rs::SharedClient().GetValues(
      rs::Call(), storage::publish::BuildFunctionRegisterKey(tenant_.BusinessID, "t1", "", "road", "1"));
  ASSERT_TRUE(pub);
  ASSERT_EQ(pub->size(), 1u);
  auto parsed = common::metadata::ParseFunction(pub->at(0));
  ASSERT_TRUE(parsed) << parsed.error().Text();
  EXPECT_NE(pub->at(0).find(s3.ObjectID), std::string::npos);
  auto ref = storage::ObjectRefIndexGet(*kv_, rs::Call().Ctx,
                                        storage::ObjectRefIndexKeyOf(tenant_, bucket_, s3.ObjectID));
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->RefCnt, 2u) << "\"$latest\" and version 1 share the object";
}

TEST_F(UploadRoutesTest, TwoPublishesAtOnceNeverMakeTwoOnes) {
  config::Configs cfg = config::GetConfig();
  cfg.Function.VersionMax = 5;
  config::SetConfig(cfg);
  std::string revision = CreateFunction("race");
  auto zip = zipfile::Bytes({{"main.py", "x = 1\n"}});
  ASSERT_TRUE(zip);
  ASSERT_EQ(Upload("race", revision, *zip).status, 200);
  auto publish = [&] {
    return Call("POST", "/functions/race/versions",
                json{{"revisionId", revision}, {"description", "d"}}.dump());
  };
  auto a = std::async(std::launch::async, publish);
  auto b = std::async(std::launch::async, publish);
  const Answer ra = a.get();
  const Answer rb = b.get();
  EXPECT_EQ((ra.status == 200) + (rb.status == 200), 1) << ra.raw << " / " << rb.raw;
  for (const auto* r : {&ra, &rb}) {
    if (r->status == 200) continue;
    const int code = r->body.value("code", -1);
    EXPECT_TRUE(code == 122003 || code == 4114) << r->raw;
  }
  EXPECT_EQ(Stored("race").Function.Version, 1);
  EXPECT_FALSE(storage::FunctionVersionGet(*kv_, rs::Call().Ctx,
                                           storage::FunctionVersionKeyOf(tenant_, "race", "2")));
}

TEST_F(UploadRoutesTest, UploadRacingAnUpdateKeepsThePackageOrNothing) {
  for (int round = 0; round < 3; ++round) {
    const std::string fn = "racer" + std::to_string(round);
    const std::string revision = CreateFunction(fn);
    auto zip = zipfile::Bytes({{"main.py", "x = 1\n"}});
    ASSERT_TRUE(zip);
    auto upload = std::async(std::launch::async, [&] { return Upload(fn, revision, *zip); });
    auto update = std::async(std::launch::async, [&] {
      return CallWith("PUT",
                      "/functions/urn:zone1:" + tenant_.BusinessID + ":t1:function:" + fn +
                          ":$latest/cfg",
                      json{{"revisionId", revision}, {"timeout", 9}, {"cpu", 600}, {"memory", 600}}
                          .dump(),
                      {{"Content-Type", "application/json"}});
    });
    const Answer up = upload.get();
    const Answer cfg = update.get();
    // Both may succeed (upload, then update: the upload keeps the revision id); whatever the
    // order, a successful upload's package survives an update of the same storage type.
    EXPECT_TRUE(cfg.status == 200 || cfg.body.value("code", -1) == 4134 ||
                cfg.body.value("code", -1) == 122003)
        << cfg.raw;
    const auto stored = Stored(fn);
    const std::string object = stored.FunctionVersion.Package.S3Package.ObjectID;
    if (up.status == 200) {
      EXPECT_FALSE(object.empty());
    } else {
      const int code = up.body.value("code", -1);
      EXPECT_TRUE(code == 4134 || code == 122003) << up.raw;
      EXPECT_TRUE(object.empty()) << "a failed upload leaves the record as it was";
    }
  }
}

TEST_F(UploadRoutesTest, RequestFailures) {
  const std::string revision = CreateFunction("hello");
  auto zip = zipfile::Bytes({{"main.py", "x = 1\n"}});
  ASSERT_TRUE(zip);
  const std::string urn = "urn:zone1:" + tenant_.BusinessID + ":t1:function:hello:$latest";
  struct Case {
    const char* what;
    Answer answer;
    int code;
    std::string message;
  } cases[] = {
      {"stale revision", Upload(urn, "old", *zip), 4134, "revisionID is not the same"},
      {"no file part", Upload(urn, revision, *zip, "other"), 4104,
       "multipartForm is empty. check input parameters"},
      {"no file size",
       CallWith("PUT", "/functions/" + urn + "/code", Multipart("file", *zip),
                {{"Content-Type", "application/zip;revision-id=" + revision},
                 {"X-Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}}),
       4104, "strconv.ParseInt: parsing \"\": invalid syntax. check input parameters"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.answer.status, 500) << c.what;
    EXPECT_EQ(c.answer.body.value("code", -1), c.code) << c.what << " " << c.answer.raw;
    EXPECT_EQ(c.answer.body.value("message", ""), c.message) << c.what;
  }
  EXPECT_TRUE(Stored("hello").FunctionVersion.Package.S3Package.ObjectID.empty());
  EXPECT_TRUE(std::filesystem::is_empty(tmp_)) << "no temporary file is left behind";
}

}  // namespace
}  // namespace taskweave::function_repository::router
