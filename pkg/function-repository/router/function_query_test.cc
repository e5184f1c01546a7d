// The read and delete routes of functions and the service listing over HTTP on real etcd: one
// version by qualifier or alias with its live status, download URL and layers; the version and
// function lists with their paging; service names; deletion of a whole function or a version
// with its aliases, triggers, publications and package objects; a deletion that passes etcd's
// operation limit; and a deletion racing a publication.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "pkg/common/jsoncodec/text.h"
#include "pkg/function-repository/config/config.h"
#include "pkg/function-repository/pkgstore/pkgstore.h"
#include "pkg/function-repository/router/api_test_support.h"
#include "pkg/function-repository/storage/function_status.h"
#include "pkg/function-repository/storage/function_version.h"
#include "pkg/function-repository/storage/function_version_records.h"
#include "pkg/function-repository/storage/object.h"
#include "test/support/keys/environment.h"
#include "test/support/logging/log_capture.h"
#include "test/support/repostore/repostore.h"
#include "test/support/zipfile/zipfile.h"

namespace taskweave::function_repository::router {
namespace {

namespace rs = ::taskweave::test::support::repostore;
namespace keys = ::taskweave::test::support::keys;
namespace zipfile = ::taskweave::test::support::zipfile;
using json = nlohmann::json;

const keys::Fixture* gKeys = nullptr;
const auto* const gKeysEnv = ::testing::AddGlobalTestEnvironment(
    new keys::FixtureEnvironment("function_query_test", &gKeys));

// A package manager that records deletions, signs "https://dl/<bucket>/<object>" and fails
// what it is told to.
class RecordingManager final : public pkgstore::Manager {
 public:
  Status Delete(std::string_view bucket, std::string_view object) const override {
    std::lock_guard lock(mu_);
    deleted_.push_back(std::string(bucket) + "/" + std::string(object));
    if (failDelete_) return Fail(pkgstore::kDeleteObjectFailed, "delete refused");
    return Ok();
  }
  Result<std::string> DownloadURL(std::string_view bucket, std::string_view object) const override {
    if (failSign_) return Fail(pkgstore::kDownloadURLFailed, "signing failed");
    if (bucket.empty()) return std::string();
    return "https://dl/" + std::string(bucket) + "/" + std::string(object);
  }
  std::vector<std::string> Deleted() const {
    std::lock_guard lock(mu_);
    return deleted_;
  }
  bool failDelete_ = false;
  bool failSign_ = false;

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::string> deleted_;
};

class FunctionReadDeleteTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    tenant_ = {"fq" + std::to_string(::getpid()), "t1", ""};
    ctx_.InitTenantInfo(tenant_);
    config::Configs cfg = FunctionConfig();
    cfg.CompatibleRuntimeType = {"python3.9"};
    cfg.Function.VersionMax = 100;
    cfg.Function.AliasMax = 10;
    cfg.Trigger.URLPrefix = "https://gw/";
    config::SetConfig(cfg);
    tmp_ = ::testing::TempDir() + "fq-" + std::to_string(::getpid());
    std::filesystem::create_directories(tmp_);
    manager_ = std::make_shared<RecordingManager>();
    pkgstore::Install(
        {pkgstore::NewZipPackageBuilder({tmp_, 1 << 20, 1 << 20, 100, 5, std::chrono::seconds(5)}),
         pkgstore::NewNoopUploaderBuilder(), manager_, pkgstore::NewNoopChooser()});
    StartServing();
  }
  void TearDown() override {
    ApiTest::TearDown();
    pkgstore::Install({});
    for (const char* kind : {"functions", "aliases", "functionchains"}) {
      (void)rs::SharedClient().Delete(
          rs::Call(), std::string("/zd/") + kind + "/business/" + tenant_.BusinessID + "/",
          {common::etcd3::WithPrefix()});
    }
    (void)rs::SharedClient().Delete(
        rs::Call(), "/zd/triggers/triggerType/HTTP/business/" + tenant_.BusinessID + "/",
        {common::etcd3::WithPrefix()});
    std::filesystem::remove_all(tmp_);
  }

  // Creates fn with local code ("$latest" is published) and answers its revision id.
  std::string Create(const std::string& fn, json extra = json::object()) {
    json body = {{"name", fn},       {"runtime", "python3.9"},
                 {"cpu", 500},       {"memory", 500},
                 {"timeout", 3},     {"storageType", "local"},
                 {"codePath", "/c"}, {"environment", {{"K", "v"}}}};
    body.update(extra);
    auto a = Call("POST", "/functions", body.dump());
    EXPECT_EQ(a.status, 200) << a.raw;
    return a.body["result"].value("revisionId", "");
  }
  // Creates fn and gives "$latest" an object package, as an upload does (only code in the
  // object store is published as numbered versions); answers the revision id.
  std::string CreateWithObject(const std::string& fn) {
    const std::string revision = Create(fn);
    EXPECT_TRUE(InTxn([&](storage::Txn& txn) -> Status {
      auto v = storage::GetFunctionVersion(txn, fn, "$latest");
      if (!v) return Fail(v.error());
      v->FunctionVersion.Package.StorageType = "s3";
      v->FunctionVersion.Package.S3Package = {"sig", 42, "bk", "obj-" + fn};
      return storage::UpdateFunctionVersion(txn, *v);
    }));
    return revision;
  }
  Answer Publish(const std::string& fn, const std::string& revision) {
    return Call("POST", "/functions/" + fn + "/versions",
                json{{"revisionId", revision}, {"description", "d"}}.dump());
  }
  Answer Alias(const std::string& fn, const std::string& name, const std::string& version) {
    return Call(
        "POST", "/functions/" + fn + "/aliases",
        json{{"name", name}, {"functionVersion", version}, {"routingConfig", {{version, 100}}}}
            .dump());
  }
  Answer Trigger(const std::string& fn, const std::string& qualifier, const std::string& path) {
    const std::string urn =
        "urn:zone1:" + tenant_.BusinessID + ":t1:function:" + fn + ":" + qualifier;
    json spec = {{"httpMethod", "GET"}, {"resourceId", path}, {"authFlag", false}};
    return Call("POST", "/triggers",
                json{{"funcId", urn}, {"triggerType", "HTTP"}, {"spec", spec}}.dump());
  }
  // A version record with an object package, written as the record logic writes it.
  void AddS3Version(const std::string& fn, const std::string& version, const std::string& object,
                    std::vector<storage::FunctionLayer> layers = {}) {
    ASSERT_TRUE(InTxn([&](storage::Txn& txn) -> Status {
      storage::FunctionVersionValue v;
      v.Function.Name = fn;
      v.Function.CreateTime = "2026-01-02 03:04:05.000 UTC";
      v.FunctionVersion.Version = version;
      v.FunctionVersion.RevisionID = "20260102030405";
      v.FunctionVersion.Package.StorageType = "s3";
      v.FunctionVersion.Package.S3Package = {"sig", 42, "bk", object};
      v.FunctionLayer = std::move(layers);
      if (auto st = storage::CreateFunctionVersion(txn, v); !st) return st;
      return storage::CreateFunctionStatus(txn, fn, version);
    }));
  }
  static void ExpectError(const Answer& a, int code, const std::string& message,
                          const std::string& what) {
    EXPECT_EQ(a.status, 500) << what << ": " << a.raw;
    EXPECT_EQ(a.body.value("code", -1), code) << what << ": " << a.raw;
    if (!message.empty()) {
      EXPECT_EQ(a.body.value("message", ""), message) << what;
    }
  }

  std::string tmp_;
  std::shared_ptr<RecordingManager> manager_;
};

TEST_F(FunctionReadDeleteTest, OneVersionByQualifierOrAliasWithItsLiveStatus) {
  const std::string revision = CreateWithObject("fn");
  ASSERT_EQ(Publish("fn", revision).status, 200);
  ASSERT_EQ(Alias("fn", "prod", "1").status, 200);
  // The worker manager rewrites the status of version 1; "$latest" loses its status record.
  ASSERT_TRUE(storage::FunctionStatusPut(
      *kv_, rs::Call().Ctx, storage::FunctionStatusKeyOf(tenant_, "fn", "1"), {"available", 3}));
  ASSERT_TRUE(InTxn(
      [&](storage::Txn& txn) { return storage::DeleteFunctionStatus(txn, "fn", "$latest"); }));
  struct Case {
    std::string query;
    std::string version;
    std::string status;
    std::int64_t instances;
  } cases[] = {
      {"", "$latest", "unavailable", 0},
      {"?qualifier=1", "1", "available", 3},
      {"?qualifier=prod", "1", "available", 3},
      {"?qualifier=nosuch", "$latest", "unavailable", 0},  // an unknown alias reads "$latest"
      {"?qualifier=%24latest", "$latest", "unavailable", 0},
  };
  for (const auto& c : cases) {
    auto a = Call("GET", "/functions/fn" + c.query);
    ASSERT_EQ(a.status, 200) << c.query << ": " << a.raw;
    const json& r = a.body["result"];
    EXPECT_EQ(r["versionNumber"], c.version) << c.query;
    EXPECT_EQ(r["status"], c.status) << c.query;
    EXPECT_EQ(r["instanceNum"], c.instances) << c.query;
    EXPECT_EQ(r["functionVersionUrn"],
              "urn:zone1:" + tenant_.BusinessID + ":t1:function:fn:" + c.version);
    EXPECT_EQ(r["environment"], json({{"K", "v"}})) << c.query;
    EXPECT_EQ(r["created"], r["createTime"]);
    EXPECT_EQ(r["updateTime"], "") << "never changed";
    EXPECT_EQ(r["lastModified"], "");
    EXPECT_TRUE(r["funcLayer"].is_null());
    EXPECT_TRUE(r["layers"].is_null());
    EXPECT_EQ(r["downloadUrl"], "https://dl/bk/obj-fn") << c.query;
  }
  ExpectError(Call("GET", "/functions/fn?qualifier=9"), 4115,
              "function [fn] is not found. check input parameters", "absent version");
  // A URN of the tenant stands for the name; one of another tenant is refused.
  EXPECT_EQ(Call("GET", "/functions/urn:zone1:" + tenant_.BusinessID + ":t1:function:fn:1")
                .body["result"]["versionNumber"],
            "1");
  EXPECT_EQ(Call("GET", "/functions/urn:zone1:" + tenant_.BusinessID + ":t9:function:fn").status,
            500);
}

TEST_F(FunctionReadDeleteTest, DownloadURLAndLayers) {
  auto zip = zipfile::Bytes({{"python/lib.py", "X = 1\n"}});
  ASSERT_TRUE(zip);
  for (const char* layer : {"la", "lb"}) {
    auto a = Call("POST", std::string("/layers/") + layer + "/versions",
                  json{{"zipFile", common::jsoncodec::Base64Encode(*zip)},
                       {"compatibleRuntimes", {"python3.9"}}}
                      .dump());
    ASSERT_EQ(a.status, 200) << a.raw;
  }
  AddS3Version("fn", "$latest", "obj-1", {{"lb", 1, 0}, {"la", 1, 1}});
  auto a = Call("GET", "/functions/fn");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["result"]["downloadUrl"], "https://dl/bk/obj-1");
  EXPECT_EQ(a.body["result"]["layers"],
            json({"urn:zone1:" + tenant_.BusinessID + ":t1:layer:lb:1",
                  "urn:zone1:" + tenant_.BusinessID + ":t1:layer:la:1"}))
      << "in the function's layer order";
  EXPECT_TRUE(a.body["result"]["funcLayer"].is_null());
  EXPECT_EQ(a.body["result"]["codeSize"], 42);
  EXPECT_EQ(a.body["result"]["environment"], json::object());
  auto list = Call("GET", "/functions/fn/versions");
  ASSERT_EQ(list.status, 200) << list.raw;
  const json& item = list.body["result"]["versions"][0];
  EXPECT_TRUE(item["layers"].is_null());
  EXPECT_EQ(item["funcLayer"], json::parse(R"([{"name":"lb","version":1,"order":0},
                                               {"name":"la","version":1,"order":1}])"));
  EXPECT_EQ(item["status"], "");
  // A signing failure only empties the URL, with layers or without.
  AddS3Version("plain", "$latest", "obj-2");
  manager_->failSign_ = true;
  for (const char* fn : {"plain", "fn"}) {
    auto unsigned_ = Call("GET", std::string("/functions/") + fn);
    ASSERT_EQ(unsigned_.status, 200) << fn << ": " << unsigned_.raw;
    EXPECT_EQ(unsigned_.body["result"]["downloadUrl"], "") << fn;
  }
  EXPECT_EQ(Call("GET", "/functions/fn").body["result"]["layers"], a.body["result"]["layers"]);
  // A layer's own read still fails when its URL cannot be signed.
  EXPECT_NE(Call("GET", "/layers/la/versions/1").status, 200);
}

TEST_F(FunctionReadDeleteTest, ListsAndTheirPaging) {
  const std::string revision = CreateWithObject("alpha");
  for (const char* fn : {"beta", "alphabet"}) Create(fn);
  ASSERT_EQ(Publish("alpha", revision).status, 200);
  struct Case {
    std::string path;
    int code;  // 0: success
    std::string message;
    std::int64_t total;
    std::size_t items;
  } cases[] = {
      {"/functions/alpha/versions", 0, "", 2, 2},
      {"/functions/alpha/versions?pageIndex=2&pageSize=1", 0, "", 2, 1},
      {"/functions/alpha/versions?pageIndex=2&pageSize=0", 4123, "page size cannot be 0", 0, 0},
      {"/functions/alpha/versions?pageIndex=x", 0, "", 2, 2},  // counts as 0: the first 1000
      {"/functions/alpha/versions?pageSize=x", 4123, "page size cannot be 0", 0, 0},
      {"/functions/alpha/versions?pageIndex=-1&pageSize=5", 4123,
       "the page information is out of the query range. check input parameters", 0, 0},
      {"/functions/alpha/versions?pageIndex=1&pageSize=-5", 4123, "", 0, 0},
      {"/functions/alpha/versions?pageIndex=9223372036854775807&pageSize=1000", 4123, "", 0, 0},
      {"/functions/alpha/versions?pageIndex=3&pageSize=5", 4123, "", 0, 0},
      {"/functions/nothing/versions", 0, "", 0, 0},
      {"/functions/", 0, "", 4, 4},
      {"/functions/?functionName=alpha", 0, "", 3, 3},
      {"/functions/?qualifier=%24latest", 0, "", 3, 3},
      {"/functions/?functionName=alpha&qualifier=1", 0, "", 1, 1},
      {"/functions/?pageIndex=2&pageSize=1", 0, "", 4, 1},
  };
  for (const auto& c : cases) {
    auto a = Call("GET", c.path);
    if (c.code != 0) {
      ExpectError(a, c.code, c.message, c.path);
      continue;
    }
    ASSERT_EQ(a.status, 200) << c.path << ": " << a.raw;
    const json& r = a.body["result"];
    const json& items = r.contains("versions") ? r["versions"] : r["functions"];
    EXPECT_EQ(r["total"], c.total) << c.path;
    ASSERT_TRUE(items.is_array()) << c.path << ": " << a.raw;
    EXPECT_EQ(items.size(), c.items) << c.path;
  }
  // The newest change first (the publication rewrote "$latest" too), tenant fields from the
  // record's key.
  Create("gamma");
  auto versions = Call("GET", "/functions/").body["result"]["functions"];
  EXPECT_EQ(versions[0]["name"], "gamma");
  EXPECT_EQ(versions[0]["businessId"], tenant_.BusinessID);
  EXPECT_EQ(versions[0]["environment"], json({{"K", "v"}}));
  // A failed function list is an empty success.
  for (const char* query :
       {"?pageIndex=9&pageSize=10", "?pageIndex=-1&pageSize=1", "?pageIndex=2&pageSize=0"}) {
    auto a = Call("GET", std::string("/functions/") + query);
    ASSERT_EQ(a.status, 200) << query << ": " << a.raw;
    EXPECT_EQ(a.body["result"], json::parse(R"({"functions":null,"total":0})")) << query;
  }
}

TEST_F(FunctionReadDeleteTest, ServiceListing) {
  auto none = Call("GET", "/zdService");
  ASSERT_EQ(none.status, 200) << none.raw;
  EXPECT_EQ(none.body["result"], json::parse(R"({"Total":0,"FunctionNames":null})"))
      << "a tenant without functions";
  Create("plain");
  auto others = Call("GET", "/zdService/svc");
  EXPECT_EQ(others.body["result"], json::parse(R"({"Total":0,"FunctionNames":[]})"));
  const std::string id16(16, 's');
  for (const std::string& fn :
       std::vector<std::string>{"0-svc-a", "0-svc-b", "0-" + id16 + "-c", "0-other-d"}) {
    Create(fn);
  }
  struct Case {
    std::string path;
    std::set<std::string> names;
  } cases[] = {
      {"/zdService/svc", {"0-svc-a", "0-svc-b"}},
      {"/zdService/" + id16, {"0-" + id16 + "-c"}},
      {"/zdService", {"0-svc-a", "0-svc-b", "0-" + id16 + "-c", "0-other-d"}},
  };
  for (const auto& c : cases) {
    auto a = Call("GET", c.path);
    ASSERT_EQ(a.status, 200) << c.path << ": " << a.raw;
    const auto names = a.body["result"]["FunctionNames"].get<std::set<std::string>>();
    EXPECT_EQ(names, c.names) << c.path;
    EXPECT_EQ(a.body["result"]["Total"], c.names.size()) << c.path;
  }
  ExpectError(Call("GET", "/zdService/" + id16 + "x"), 4104,
              "invalid serviceId length. check input parameters", "17 bytes");
}

TEST_F(FunctionReadDeleteTest, WholeFunctionDeletionLeavesNothing) {
  // Without a qualifier every package is freed as with "$latest".
  for (const std::string query : {"?qualifier=%24latest", ""}) {  // NOLINT: copies
    SCOPED_TRACE(query);
    AddS3Version("fn", "$latest", "obj-a");
    AddS3Version("fn", "1", "obj-a");
    AddS3Version("fn", "2", "obj-b");
    AddS3Version("other", "$latest", "other-obj");
    ASSERT_EQ(Alias("fn", "prod", "2").status, 200);
    ASSERT_EQ(Trigger("fn", "1", "p1").status, 200);
    ASSERT_EQ(Trigger("fn", "prod", "p2").status, 200);
    ASSERT_FALSE(PublishedKeys("aliases").empty());
    ASSERT_EQ(PublishedKeys("triggers").size(), 2u);
    (void)rs::SharedClient().Put(
        rs::Call(), "/zd/functionchains/business/" + tenant_.BusinessID + "/tenant/t1/function/fn",
        "chain");
    const auto before = manager_->Deleted().size();
    auto a = Call("DELETE", "/functions/fn" + query);
    ASSERT_EQ(a.status, 200) << a.raw;
    EXPECT_TRUE(a.body["result"].is_null());
    std::vector<std::string> deleted = manager_->Deleted();
    deleted.erase(deleted.begin(), deleted.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(deleted, (std::vector<std::string>{"bk/obj-a", "bk/obj-b"}))
        << "each freed object once";
    for (const char* kind : {"functions", "aliases", "triggers"}) {
      EXPECT_TRUE(PublishedKeys(kind).empty()) << kind;
    }
    auto chains = rs::SharedClient().GetKeys(
        rs::Call(), "/zd/functionchains/business/" + tenant_.BusinessID + "/",
        {common::etcd3::WithPrefix()});
    EXPECT_TRUE(chains && chains->empty());
    // Only the other function's records are left.
    for (const auto& k : StoreKeys()) {
      EXPECT_NE(k.find("other"), std::string::npos) << "left: " << k;
    }
    EXPECT_EQ(Call("GET", "/functions/fn").body.value("code", 0), 4115);
    ExpectError(Call("DELETE", "/functions/fn" + query), 4115,
                "function [fn] is not found. check input parameters", "again");
    ASSERT_EQ(Call("DELETE", "/functions/other").status, 200);
    EXPECT_TRUE(StoreKeys().empty());
  }
}

TEST_F(FunctionReadDeleteTest, VersionDeletion) {
  AddS3Version("fn", "$latest", "shared");
  AddS3Version("fn", "1", "shared");
  AddS3Version("fn", "2", "own");
  AddS3Version("fn", "3", "routed");
  ASSERT_EQ(Alias("fn", "prod", "3").status, 200);
  ASSERT_EQ(Trigger("fn", "2", "t2").status, 200);
  struct Case {
    std::string query;
    int code;
    std::string message;
    std::vector<std::string> deletedObjects;
  } cases[] = {
      {"?qualifier=3", 4105, "this version is occupied by an alias. remove the mapping first", {}},
      {"?qualifier=prod", 121047, "invalid qualifier: prod", {}},
      {":prod", 121047, "invalid qualifier: prod", {}},
      {"?qualifier=9", 122001, "KV not exist in etcd", {}},
      {"?qualifier=1", 0, "", {}},  // "$latest" still refers to the object
      {"?qualifier=2", 0, "", {"bk/own"}},
  };
  const std::string urn = "urn:zone1:" + tenant_.BusinessID + ":t1:function:fn";
  for (const auto& c : cases) {
    const auto before = manager_->Deleted().size();
    const std::string path =
        c.query.starts_with(":") ? "/functions/" + urn + c.query : "/functions/fn" + c.query;
    auto a = Call("DELETE", path);
    if (c.code != 0) {
      ExpectError(a, c.code, c.message, c.query);
    } else {
      EXPECT_EQ(a.status, 200) << c.query << ": " << a.raw;
    }
    std::vector<std::string> deleted = manager_->Deleted();
    deleted.erase(deleted.begin(), deleted.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(deleted, c.deletedObjects) << c.query;
  }
  auto versions = Call("GET", "/functions/fn/versions").body["result"]["versions"];
  std::set<std::string> left;
  for (const auto& v : versions) left.insert(v["versionNumber"].get<std::string>());
  EXPECT_EQ(left, (std::set<std::string>{"$latest", "3"}));
  EXPECT_TRUE(PublishedKeys("triggers").empty()) << "version 2's trigger went with it";
  EXPECT_TRUE(StoreKeys("UncontrolledObject/").empty()) << "no mark after a deleted object";
  const auto refs = StoreKeys("ObjectRefIndex/");
  EXPECT_EQ(refs.size(), 2u) << "shared (by $latest) and routed";
}

TEST_F(FunctionReadDeleteTest, AFailedObjectDeletionKeepsItsMark) {
  AddS3Version("fn", "$latest", "obj-x");
  manager_->failDelete_ = true;
  test::support::logging::LogCapture log;
  ASSERT_EQ(Call("DELETE", "/functions/fn").status, 200) << "failures after the commit only log";
  EXPECT_EQ(log.Count("failed to delete bucket file, bucketId is bk, objectId is obj-x"), 1);
  EXPECT_EQ(StoreKeys("UncontrolledObject/").size(), 1u) << "left for the daily clean-up";
  EXPECT_TRUE(StoreKeys("FunctionVersion/").empty());
}

TEST_F(FunctionReadDeleteTest, ADeletionOverEtcdsOperationLimitIsRefusedUpFront) {
  // 70 versions of their own objects: 140 reference and mark operations, over etcd's default
  // limit of 128 operations in one transaction.
  for (int i = 0; i < 70; ++i) {
    AddS3Version("0-svc-big", i == 0 ? "$latest" : std::to_string(i), "o" + std::to_string(i));
  }
  test::support::logging::LogCapture log;
  ExpectError(Call("DELETE", "/functions/0-svc-big"), 4104,
              "function [big] has too many versions to be deleted at once, delete some of its "
              "versions first. check input parameters",
              "too many");
  EXPECT_EQ(log.Count("operations exceeds the limit of 128 operations"), 1) << log.Text();
  EXPECT_EQ(log.Count("failed to commit transaction of "), 0) << "nothing was sent to etcd";
  EXPECT_TRUE(manager_->Deleted().empty());
  EXPECT_EQ(Call("GET", "/functions/0-svc-big/versions").body["result"]["total"], 70);
  EXPECT_TRUE(StoreKeys("UncontrolledObject/").empty());
  // With fewer versions the whole function goes in one transaction.
  for (int i = 1; i < 40; ++i) {
    ASSERT_EQ(Call("DELETE", "/functions/0-svc-big?qualifier=" + std::to_string(i)).status, 200)
        << i;
  }
  ASSERT_EQ(Call("DELETE", "/functions/0-svc-big").status, 200);
  EXPECT_EQ(Call("GET", "/functions/0-svc-big").body.value("code", -1), 4115);
  EXPECT_EQ(manager_->Deleted().size(), 70u);
}

TEST_F(FunctionReadDeleteTest, ADeletionRacingAPublicationLeavesNoOrphan) {
  for (int round = 0; round < 6; ++round) {
    const std::string fn = "race" + std::to_string(round);
    const std::string revision = CreateWithObject(fn);
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    auto publish = std::async(std::launch::async, [&] {
      start.wait();
      return Publish(fn, revision);
    });
    auto remove = std::async(std::launch::async, [&] {
      start.wait();
      return Call("DELETE", "/functions/" + fn + (round % 2 ? "?qualifier=1" : ""));
    });
    go.set_value();
    const Answer p = publish.get();
    const Answer d = remove.get();
    // Every publication has its version record, and the other way round.
    std::set<std::string> records, published;
    auto list = Call("GET", "/functions/" + fn + "/versions");
    for (const auto& v : list.body["result"]["versions"]) {
      records.insert(v["versionNumber"].get<std::string>());
    }
    for (const auto& k : PublishedKeys("functions")) {
      if (k.find("/function/" + fn + "/") == std::string::npos) continue;
      published.insert(k.substr(k.rfind('/') + 1));
    }
    EXPECT_EQ(records, published) << "publish " << p.raw << ", delete " << d.raw;
    if (p.status == 200 && d.status == 200 && round % 2 == 0) {
      EXPECT_TRUE(records.empty()) << "the deletion came after the publication";
    }
  }
}

}  // namespace
}  // namespace taskweave::function_repository::router
