// The whole REST API of the repository, route by route in the order a tenant uses them, over
// real etcd and s3rver: a layer, a function bound to it with its code in object storage, a
// numbered version, an alias, a trigger, the reads and lists, then every deletion. The
// publications under "/zd" appear and go, and at the end the tenant has no record, no package
// object, no reference count and no mark left.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "pkg/common/jsoncodec/text.h"
#include "pkg/common/strix/strix.h"
#include "pkg/function-repository/config/config.h"
#include "pkg/function-repository/pkgstore/chooser.h"
#include "pkg/function-repository/pkgstore/pkgstore.h"
#include "pkg/function-repository/pkgstore/strix_store.h"
#include "pkg/function-repository/router/api_test_support.h"
#include "pkg/function-repository/storage/publish/publish.h"
#include "test/support/http/client.h"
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
namespace http = ::taskweave::test::support::http;
using json = nlohmann::json;

// Filled through the address handed to the environment below, so it is null until that environment
// sets it.
const keys::Fixture* gKeys = nullptr;
// Initialising this variable registers the environment before main runs the tests. GoogleTest
// takes ownership of the object, so nothing here deletes it.
const auto* const gKeysEnv =
    ::testing::AddGlobalTestEnvironment(new keys::FixtureEnvironment("api_road_test", &gKeys));

// Has to be the same in the upload's header and in its body, and must not occur inside the zip
// bytes.
constexpr const char* kBoundary = "RoadBoundary68";

// Adds a package store on s3rver and a scratch directory to the served API, and records which
// routes a test has called.
class ApiRoadTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    tenant_ = {"road" + std::to_string(::getpid()), "t1", ""};
    ctx_.InitTenantInfo(tenant_);
    tmp_ = ::testing::TempDir() + "api-road-" + std::to_string(::getpid());
    std::filesystem::create_directories(tmp_);
    config::Configs cfg = FunctionConfig();
    // The layers created by the test declare this runtime as compatible, and the function runs on
    // it.
    cfg.CompatibleRuntimeType = {"python3.9"};
    cfg.Function.Package.UploadTempPath = tmp_;
    cfg.Function.VersionMax = 10;
    cfg.Function.AliasMax = 10;
    cfg.Trigger.URLPrefix = "https://gw/";
    config::SetConfig(cfg);
    auto& s3rver = os::SharedS3rver();
    bucket_ = os::TestBucket();
    s3Port_ = static_cast<std::uint16_t>(
        std::stoi(s3rver.Endpoint().substr(s3rver.Endpoint().rfind(':') + 1)));
    common::strix::Wrapper w;
    auto cli = w.NewStrixClient(
        {false, os::kS3rverAccessKey, os::kS3rverSecretKey, s3rver.Endpoint(), "", false, 0, 5});
    ASSERT_TRUE(cli) << cli.error().Text();
    auto store = pkgstore::NewStrixObjectStore(std::move(*cli));
    auto chooser = pkgstore::NewStrixBucketChooser(
        {{bucket_, tenant_.BusinessID, "app", "s", "http://u", 1, "", "", ""}});
    // The parts are installed for the whole process, not for this fixture, which is why TearDown
    // replaces them with empty ones. They are in place before the server starts, so the first
    // request already finds them. Uploader and manager share one store, and the uploader uses the
    // same chooser that is installed.
    pkgstore::Install(
        {pkgstore::NewZipPackageBuilder({tmp_, 1 << 24, 1 << 24, 100, 5, std::chrono::seconds(5)}),
         pkgstore::NewS3UploaderBuilder(store, chooser), pkgstore::NewS3Manager(store, 600),
         chooser});
    StartServing();
  }
  void TearDown() override {
    // The server has to stop first: a running request could still use the package store or the
    // scratch directory that are removed next.
    ApiTest::TearDown();
    pkgstore::Install({});
    std::filesystem::remove_all(tmp_);
  }

  // One call of a route; the route's pattern is counted.
  Answer Route(const std::string& pattern, std::string_view method, const std::string& path,
               const json& body = nullptr) {
    // Counted before the call, so a route that is expected to refuse still counts. The set holds
    // method and pattern, so calling one route twice adds one entry. A null body is sent as no
    // body at all.
    routes_.insert(std::string(method) + " " + pattern);
    return Call(method, path, body.is_null() ? std::string() : body.dump());
  }
  // Checks the status and the code, then hands back the result for further checks. The
  // expectations don't end the test, so the text in what shows which step failed first.
  static json Ok(const Answer& a, const std::string& what) {
    EXPECT_EQ(a.status, 200) << what << ": " << a.raw;
    EXPECT_EQ(a.body.value("code", -1), 0) << what << ": " << a.raw;
    return a.body["result"];
  }
  // The status of a GET of a signed download URL of s3rver.
  int FetchObject(const std::string& url) {
    const auto at = url.find('/', url.find("//") + 2);
    auto r = http::Fetch(s3Port_, "GET", url.substr(at));
    EXPECT_TRUE(r);
    return r ? r->status : 0;
  }

  std::string tmp_;
  std::string bucket_;
  std::uint16_t s3Port_ = 0;
  // Compared with the expected number of routes at the end of the test.
  std::set<std::string> routes_;
};

// The steps build on each other: ids, URNs and revision ids from earlier answers go into later
// requests, and the deletions depend on what is still bound. Moving a step changes the counts and
// codes expected after it.
TEST_F(ApiRoadTest, EveryRouteInATenantsOrderAndNothingLeft) {
  const std::string fn = "0-svc-road";
  const std::string urn = "urn:zone1:" + tenant_.BusinessID + ":t1:function:" + fn;
  auto layerZip = zipfile::Bytes({{"python/lib.py", "X = 1\n"}});
  auto codeZip = zipfile::Bytes({{"main.py", "def handler(e, c):\n  return 1\n"}});
  ASSERT_TRUE(layerZip && codeZip);

  // A layer, its update and reads.
  json layer = Ok(Route("/layers/:v1/:v2", "POST", "/layers/lib/versions",
                        {{"zipFile", common::jsoncodec::Base64Encode(*layerZip)},
                         {"compatibleRuntimes", {"python3.9"}},
                         {"description", "d"}}),
                  "create layer");
  const std::string layerURN = layer.value("layerVersionUrn", "");
  // The update sends back the time that the creation reported, so it can't be built without the
  // first answer.
  Ok(Route("/layers/:v1/:v2", "POST", "/layers/update/lib",
           {{"lastUpdateTime", layer["updateTime"]}, {"version", 1}, {"description", "d2"}}),
     "update layer");
  Ok(Route("/layers", "GET", "/layers?ownerFlag=1"), "layer list");
  Ok(Route("/layers/:layerName/versions", "GET", "/layers/lib/versions"), "layer versions");
  // Reading "d2" instead of "d" proves that the update reached the stored layer version.
  EXPECT_EQ(Ok(Route("/layers/:layerName/versions/:versionNumber", "GET", "/layers/lib/versions/1"),
               "layer version")["description"],
            "d2");

  // The function, its code, a configuration change and version 1.
  const std::string created = Ok(Route("/functions", "POST", "/functions",
                                       {{"name", fn},
                                        {"runtime", "python3.9"},
                                        {"cpu", 500},
                                        {"memory", 500},
                                        {"timeout", 3},
                                        {"layers", {layerURN}}}),
                                 "create")
                                  .value("revisionId", "");
  // A multipart body with one file part. The empty line ends the part's headers, and the two
  // dashes after the last boundary close the body; every line break must be CRLF.
  const std::string body = std::string("--") + kBoundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; "
                           "filename=\"code.zip\"\r\nContent-Type: application/zip\r\n\r\n" +
                           *codeZip + "\r\n--" + kBoundary + "--\r\n";
  // The upload needs headers that Route can't send, so it goes through CallWith and its route is
  // counted by hand. The file size and revision id travel as parameters of Content-Type, while the
  // real multipart type is in X-Content-Type.
  routes_.insert("PUT /functions/:functionName/code");
  Ok(CallWith("PUT", "/functions/" + fn + "/code", body,
              {{"Content-Type", "application/octet-stream;file-size=" +
                                    std::to_string(codeZip->size()) + ";revision-id=" + created},
               {"X-Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}}),
     "upload");
  // Addresses the function by its full URN with "$latest", where other steps use the bare name. It
  // sends the revision id from the creation although the upload came in between.
  const std::string revision =
      Ok(Route("/functions/:functionName/cfg", "PUT", "/functions/" + urn + ":$latest/cfg",
               {{"revisionId", created},
                {"timeout", 5},
                {"cpu", 600},
                {"memory", 600},
                {"layers", {layerURN}}}),
         "update")
          .value("revisionId", "");
  // Publishing needs the id from the update. If both ids were equal, the step below couldn't tell
  // which one it had sent.
  ASSERT_NE(revision, created);
  Ok(Route("/functions/:functionName/versions", "POST", "/functions/" + fn + "/versions",
           {{"revisionId", revision}, {"description", "first"}}),
     "publish");
  EXPECT_EQ(PublishedKeys("functions").size(), 2u) << "$latest and 1";
  // Written straight to storage, because none of the routes called here creates it. It gives the
  // function's deletion a "functionchains" key to remove, which the loop near the end checks.
  ASSERT_TRUE(storage::publish::SaveTraceChainInfo(kv_, tenant_.BusinessID, "t1", "", fn, "[]"));
  EXPECT_EQ(PublishedKeys("functionchains").size(), 1u);

  // Reads and lists.
  json one =
      Ok(Route("/functions/:functionName", "GET", "/functions/" + fn + "?qualifier=1"), "get");
  // The creation asked for 3 and the update for 5, so version 1 must be a copy of the function as
  // it was after the update.
  EXPECT_EQ(one["timeout"], 5);
  EXPECT_EQ(one["layers"], json({layerURN}));
  const std::string download = one.value("downloadUrl", "");
  ASSERT_FALSE(download.empty());
  // The same URL is fetched again after each deletion below, to tell when the package object
  // really goes.
  EXPECT_EQ(FetchObject(download), 200);
  EXPECT_EQ(Ok(Route("/functions/:functionName/versions", "GET", "/functions/" + fn + "/versions"),
               "versions")["total"],
            2);
  // The list counts versions, not functions: the one function appears as "$latest" and as 1. The
  // service list below names it only once.
  EXPECT_EQ(Ok(Route("/functions/", "GET", "/functions/?functionName=road"), "list")["total"], 2);
  EXPECT_EQ(Ok(Route("/zdService", "GET", "/zdService"), "services")["FunctionNames"], json({fn}));
  EXPECT_EQ(Ok(Route("/zdService/:zdServiceId", "GET", "/zdService/svc"), "service")["Total"], 1);

  // An alias and a trigger.
  const std::string aliasRevision =
      Ok(Route("/functions/:functionName/aliases", "POST", "/functions/" + fn + "/aliases",
               {{"name", "prod"}, {"functionVersion", "1"}, {"routingConfig", {{"1", 100}}}}),
         "alias")
          .value("revisionId", "");
  Ok(Route("/functions/:functionName/aliases/:name", "GET", "/functions/" + fn + "/aliases/prod"),
     "get alias");
  Ok(Route("/functions/:functionName/aliases", "GET", "/functions/" + fn + "/aliases"), "aliases");
  Ok(Route("/functions/:functionName/aliases/:name", "PUT", "/functions/" + fn + "/aliases/prod",
           {{"revisionId", aliasRevision},
            {"functionVersion", "1"},
            {"routingConfig", {{"1", 100}}},
            {"description", "p"}}),
     "update alias");
  EXPECT_EQ(PublishedKeys("aliases").size(), 1u);
  // The trigger hangs on the alias, not on a version: the URN ends in ":prod".
  const std::string triggerID =
      Ok(Route("/triggers", "POST", "/triggers",
               {{"funcId", urn + ":prod"},
                {"triggerType", "HTTP"},
                {"spec", {{"httpMethod", "GET"}, {"resourceId", "road"}, {"authFlag", false}}}}),
         "trigger")
          .value("triggerId", "");
  ASSERT_FALSE(triggerID.empty());
  Ok(Route("/triggers/:triggerId", "GET", "/triggers/" + triggerID), "get trigger");
  Ok(Route("/triggers", "GET", "/triggers?funcId=" + urn + ":prod"), "triggers");
  EXPECT_EQ(
      Route("/triggers/:triggerId", "PUT", "/triggers/" + triggerID, {{"triggerType", "HTTP"}})
          .body.value("code", 0),
      4104)
      << "no trigger type can be updated";
  EXPECT_EQ(PublishedKeys("triggers").size(), 1u);

  // The deletions, from the smallest up.
  Ok(Route("/triggers/:triggerId", "DELETE", "/triggers/" + triggerID), "delete trigger");
  // The first trigger is gone, so the deletion by function below needs a new one. This one is
  // bound to version 1 itself and uses another resource id.
  Ok(Route("/triggers", "POST", "/triggers",
           {{"funcId", urn + ":1"},
            {"triggerType", "HTTP"},
            {"spec", {{"httpMethod", "GET"}, {"resourceId", "road2"}, {"authFlag", false}}}}),
     "second trigger");
  // In this path the word "function" stands where the pattern has :triggerId, and the URN with its
  // version follows as :functionId.
  Ok(Route("/triggers/:triggerId/:functionId", "DELETE", "/triggers/function/" + urn + ":1"),
     "delete the version's triggers");
  EXPECT_TRUE(PublishedKeys("triggers").empty());
  // Asked for while the alias still exists, to show the refusal; the same request succeeds once
  // the alias is deleted.
  EXPECT_EQ(Route("/functions/:functionName", "DELETE", "/functions/" + fn + "?qualifier=1")
                .body.value("code", 0),
            4105)
      << "the alias routes to version 1";
  Ok(Route("/functions/:functionName/aliases/:name", "DELETE",
           "/functions/" + fn + "/aliases/prod"),
     "delete alias");
  EXPECT_TRUE(PublishedKeys("aliases").empty());
  Ok(Route("/functions/:functionName", "DELETE", "/functions/" + fn + "?qualifier=1"),
     "delete version 1");
  // Version 1 and "$latest" share one package object, so deleting the version may only give up its
  // own reference.
  EXPECT_EQ(FetchObject(download), 200) << "\"$latest\" still names the package";
  EXPECT_EQ(PublishedKeys("functions").size(), 1u);
  // Sent with Call, so this refusal isn't what counts the route; the successful deletion further
  // down does that.
  ASSERT_EQ(Call("DELETE", "/layers/lib").body.value("code", 0), 4112) << "bound to $latest";
  // Without a qualifier the whole function goes, "$latest" included, and with it the last
  // reference to the package and to the layer.
  Ok(Route("/functions/:functionName", "DELETE", "/functions/" + fn), "delete function");
  EXPECT_EQ(FetchObject(download), 404) << "the package went with its last version";
  Ok(Route("/layers/:layerName/versions/:versionNumber", "DELETE", "/layers/lib/versions/1"),
     "delete layer version");
  // The only layer version was just deleted, so a new one gives the deletion of the whole layer
  // something to remove. Its route was already counted at the first creation.
  Ok(Call("POST", "/layers/lib/versions",
          json{{"zipFile", common::jsoncodec::Base64Encode(*layerZip)},
               {"compatibleRuntimes", {"python3.9"}}}
              .dump()),
     "a second layer version");
  Ok(Route("/layers/:layerName", "DELETE", "/layers/lib"), "delete layer");

  for (const char* kind : {"functions", "aliases", "triggers", "functionchains"}) {
    EXPECT_TRUE(PublishedKeys(kind).empty()) << kind;
  }
  // Looks at everything under this test's root instead of at single kinds of record, so a leftover
  // of a kind nobody thought of fails too.
  auto all =
      rs::SharedClient().GetKeys(rs::Call(), store_.root + "/", {common::etcd3::WithPrefix()});
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty()) << "left: " << (all->empty() ? "" : all->front());
  EXPECT_TRUE(StoreKeys("ObjectRefIndex/").empty());
  EXPECT_TRUE(StoreKeys("UncontrolledObject/").empty());
  // Each method and pattern counts once. The creation and update of a layer share "POST
  // /layers/:v1/:v2", for example, and add one entry between them. A route added to the walk
  // changes this number.
  EXPECT_EQ(routes_.size(), 27u);
}

}  // namespace
}  // namespace taskweave::function_repository::router
