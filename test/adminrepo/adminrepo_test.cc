// The admin service against the real function repository (its route table on real etcd and
// s3rver): an alias and an HTTP trigger over their lives and the layer list on a function the
// admin created with a ZIP package; a function with a package and one with storage "local" read,
// listed by version, published and deleted.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "pkg/admin/fileutil/fileutil.h"
#include "pkg/admin/function/admin_under_test.h"
#include "pkg/admin/router/relay.h"
#include "pkg/admin/service/repo/repo.h"
#include "pkg/common/adminhttputil/form.h"
#include "pkg/common/httpclient/httpclient.h"
#include "pkg/common/strix/strix.h"
#include "pkg/function-repository/config/config.h"
#include "pkg/function-repository/pkgstore/chooser.h"
#include "pkg/function-repository/pkgstore/pkgstore.h"
#include "pkg/function-repository/pkgstore/strix_store.h"
#include "pkg/function-repository/router/api_test_support.h"
#include "test/support/keys/environment.h"
#include "test/support/objstore/s3rver.h"
#include "test/support/repostore/repostore.h"
#include "test/support/zipfile/zipfile.h"

namespace taskweave::function_repository::router {
namespace {

namespace rs = ::taskweave::test::support::repostore;
namespace os = ::taskweave::test::support::objstore;
namespace keys = ::taskweave::test::support::keys;
namespace form = ::taskweave::common::adminhttputil;
using Headers = ::taskweave::test::support::http::Headers;

// Handed by address to the environment registered just below, so it has to be a plain pointer with
// static lifetime that outlasts every test in this program.
const keys::Fixture* gKeys = nullptr;
// Registration runs during static initialisation, before main starts the tests, which is early
// enough for googletest to call the environment's set-up ahead of the first one. Googletest owns
// the object from here on, so nothing in this program may delete it.
const auto* const gKeysEnv =
    ::testing::AddGlobalTestEnvironment(new keys::FixtureEnvironment("adminrepo_test", &gKeys));

// Send puts this prefix in front of its path; tests that call admin_->Send directly must add it
// themselves.
const std::string kAPI = "/serverless/v1";
const Headers kJSON{{"Content-Type", "application/json"}};

// A request goes from the test to admin_ as app "a", through the relay handlers to the installed
// functionRepo, and from there over HTTP to the repository on engine_'s port. Every test starts
// both services afresh, while etcd and s3rver are shared, so stored records have to be cleared
// between tests.
class AdminOnRepositoryTest : public ApiTest {
 protected:
  // The order matters: configuration and package store are in place before the repository serves,
  // the repository has its port before the client address is built, and that client is installed
  // before the admin comes up.
  void SetUp() override {
    ApiTest::SetUp();
    // The process id keeps test programs that run at the same time out of each other's directory.
    // Tests within one process reuse the name, which is why TearDown removes the whole tree.
    tmp_ = ::testing::TempDir() + "adminrepo-" + std::to_string(::getpid());
    std::filesystem::create_directories(tmp_);
    config::Configs cfg = FunctionConfig();
    cfg.Function.Package.UploadTempPath = tmp_;
    cfg.Function.VersionMax = 10;
    cfg.Function.AliasMax = 3;
    config::SetConfig(cfg);
    auto& s3rver = os::SharedS3rver();
    common::strix::Wrapper w;
    auto cli = w.NewStrixClient(
        {false, os::kS3rverAccessKey, os::kS3rverSecretKey, s3rver.Endpoint(), "", false, 0, 5});
    // A failed ASSERT here leaves SetUp at once; googletest then skips the test body but still
    // runs TearDown.
    ASSERT_TRUE(cli) << cli.error().Text();
    auto store = pkgstore::NewStrixObjectStore(std::move(*cli));
    // The admin's app "a" acts as business "B", tenant "T".
    auto chooser = pkgstore::NewStrixBucketChooser(
        {{os::TestBucket(), "B", "app", "s", "http://u", 1, "", "", ""}});
    // Uploader and manager share one store, and the uploader uses the same chooser that is
    // installed, so a package is looked up where it was put. The ZIP builder works in the
    // directory the configuration names as UploadTempPath.
    pkgstore::Install(
        {pkgstore::NewZipPackageBuilder({tmp_, 1 << 24, 1 << 24, 100, 5, std::chrono::seconds(5)}),
         pkgstore::NewS3UploaderBuilder(store, chooser), pkgstore::NewS3Manager(store, 600),
         chooser});
    StartServing();
    common::httpclient::Config hc;
    // The swap returns the repository client that was installed before, which TearDown needs to
    // put back.
    previous_ =
        admin::service::repo::SetForTest(std::make_shared<admin::service::repo::functionRepo>(
            common::httpclient::New(hc),
            "http://127.0.0.1:" + std::to_string(engine_->Port()) + "/function-repository/v1",
            admin::fileutil::ProcessStreams()));
    admin_ = std::make_unique<admin::function::AdminUnderTest>(
        admin::router::RelayHandlers(admin::function::TestServices()));
    ASSERT_TRUE(admin_->Up());
  }
  // The admin goes first, so none of its handlers can still be using the repository client when
  // that is swapped back. The repository stops next, and only then are its records and temporary
  // files removed.
  void TearDown() override {
    admin_.reset();
    admin::service::repo::SetForTest(previous_);
    ApiTest::TearDown();
    // Without this, records would leak into the next test, which counts versions and aliases and
    // expects no layer. The slash after B keeps the prefix delete from reaching a business whose
    // name merely starts with B. The result is dropped because clean-up does not decide the test.
    for (const char* kind : {"functions", "aliases", "triggers", "layers"}) {
      (void)rs::SharedClient().Delete(rs::Call(), std::string("/zd/") + kind + "/business/B/",
                                      {common::etcd3::WithPrefix()});
    }
    std::filesystem::remove_all(tmp_);
  }
  // Mind the argument order: body comes before query here, while admin_->Send takes the query
  // first. Passing headers replaces the JSON default instead of adding to it.
  Result<test::support::http::Reply> Send(const std::string& method, const std::string& path,
                                          const std::string& body = "",
                                          const std::string& query = "", Headers headers = kJSON) {
    return admin_->Send("a", method, kAPI + path, query, body, std::move(headers));
  }

  // Creates a function with a ZIP package through the admin; its revision id.
  std::string CreateZipped(const std::string& name) {
    auto zip = test::support::zipfile::Bytes({{"main.py", "def handler(e, c):\n  return 1\n"}});
    EXPECT_TRUE(zip);
    // ASSERT macros need a function that returns void, so failures here are recorded with EXPECT
    // and reported as an empty id, which callers check for.
    if (!zip) return "";
    const std::string boundary = form::NewFormBoundary();
    // The boundary in the body must be the one named in the Content-Type header below. The line
    // break after the ZIP bytes ends the file part before the closing boundary.
    const std::string body =
        form::FormField(boundary, "name", name) +
        form::FormField(boundary, "runtime", "python3.9") +
        form::FormField(boundary, "cpu", "500") + form::FormField(boundary, "memory", "500") +
        form::FormField(boundary, "timeout", "3") + form::FormFileHead(boundary, "code.zip") +
        *zip + "\r\n" + form::FormEnd(boundary);
    // X-File-Digest carries the package's length in bytes as decimal text, not a hash.
    auto created = Send("POST", "/functions", body, "",
                        {{"Content-Type", "multipart/form-data; boundary=" + boundary},
                         {"X-File-Digest", std::to_string(zip->size())}});
    EXPECT_TRUE(created);
    if (!created) return "";
    EXPECT_EQ(created->status, 200) << created->body;
    // The size in the answer must equal the bytes sent, which shows the package was neither cut
    // nor padded on its way through both services.
    EXPECT_NE(created->body.find("\"codeSize\":" + std::to_string(zip->size())), std::string::npos)
        << created->body;
    return Text(created->body, "revisionId");
  }
  // A plain text scan, not a JSON parser: it takes the first "key":"value" without spaces, so
  // numbers are not found and an escaped quote would end the value early. For {"revisionId":"abc"}
  // the pattern is 14 characters at position 1, the closing quote is at 18, and 18 - 1 - 14 gives
  // the 3 characters of abc. A missing key gives an empty string.
  static std::string Text(const std::string& body, const std::string& key) {
    const std::string k = "\"" + key + "\":\"";
    const auto at = body.find(k);
    if (at == std::string::npos) return "";
    return body.substr(at + k.size(), body.find('"', at + k.size()) - at - k.size());
  }

  std::string tmp_;
  std::shared_ptr<admin::service::repo::Interface> previous_;
  std::unique_ptr<admin::function::AdminUnderTest> admin_;
};

TEST_F(AdminOnRepositoryTest, FunctionsWithAPackageAndWithLocalCode) {
  EXPECT_FALSE(CreateZipped("0-svc-zipped").empty());

  // The storage type is given twice, in the body and in the x-storage-type header, and no package
  // is sent, only a code path.
  auto local = admin_->Send(
      "a", "POST", kAPI + "/functions", "",
      R"({"name":"0-svc-local","runtime":"python3.9","cpu":500,"memory":500,"timeout":3,)"
      R"("storageType":"local","codePath":"/opt/code"})",
      {{"Content-Type", "application/json"}, {"x-storage-type", "local"}});
  ASSERT_TRUE(local);
  ASSERT_EQ(local->status, 200) << local->body;

  // Code in the object store is published as version 1; local code stays "$latest" only.
  const struct {
    std::string name;
    int publishStatus;
    // Text that the publish answer must contain, whether it succeeds or is refused.
    std::string published;
    // The version count after the publish attempt: "$latest" plus version 1 makes 2, and a refused
    // publish leaves 1.
    std::string total;
  } cases[] = {
      {"0-svc-zipped", 200, R"("revisionId")", R"("total":2)"},
      {"0-svc-local", 500,
       R"({"code":4104,"message":"empty function version's bucket info. check input parameters"})",
       R"("total":1)"}};
  for (const auto& [name, publishStatus, publishedText, total] : cases) {
    SCOPED_TRACE(name);
    // %24 is the URL-encoded "$" of "$latest".
    auto got = Send("GET", "/functions/" + name, "", "qualifier=%24latest");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200) << got->body;
    // Read back from the function rather than taken from creation, so both cases get their
    // revision the same way.
    const std::string revision = Text(got->body, "revisionId");
    ASSERT_FALSE(revision.empty()) << got->body;
    auto published = Send("POST", "/functions/" + name + "/versions",
                          R"({"revisionId":")" + revision + R"(","versionDesc":"v1"})");
    ASSERT_TRUE(published);
    EXPECT_EQ(published->status, publishStatus) << published->body;
    EXPECT_NE(published->body.find(publishedText), std::string::npos) << published->body;
    // Listing after a refused publish as well proves that the failure left no half-made version
    // behind.
    auto versions = Send("GET", "/functions/" + name + "/versions");
    ASSERT_TRUE(versions);
    EXPECT_EQ(versions->status, 200) << versions->body;
    EXPECT_NE(versions->body.find(total), std::string::npos) << versions->body;
    auto deleted = Send("DELETE", "/functions/" + name);
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->status, 200) << deleted->body;
    // A function that no longer exists is answered with status 500, not 404.
    auto gone = Send("GET", "/functions/" + name);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 500) << gone->body;
  }
}

// The configuration update finds the function by any form of its reference: the plain name, the
// URN without a version and the URN of "$latest".
TEST_F(AdminOnRepositoryTest, AnUpdateTakesTheNameOrEitherURN) {
  ASSERT_FALSE(CreateZipped("0-svc-up").empty());
  // B and T in the URNs are the business and tenant that app "a" acts as.
  const std::string refs[] = {"0-svc-up", "zd:cn:B:T:function:0-svc-up",
                              "zd:cn:B:T:function:0-svc-up:$latest"};
  // Gives each round its own description, d1 to d3, so a round whose update did nothing cannot
  // pass on the text left by the one before.
  int n = 0;
  for (const std::string& ref : refs) {
    SCOPED_TRACE(ref);
    // The revision id is read anew in each round, so the update carries the current one even after
    // earlier updates.
    auto got = Send("GET", "/functions/0-svc-up");
    ASSERT_TRUE(got);
    const std::string description = "d" + std::to_string(++n);
    auto updated =
        admin_->Send("a", "PUT", kAPI + "/functions/" + ref, "",
                     R"({"cpu":500,"memory":500,"timeout":3,"description":")" + description +
                         R"(","storageType":"local","codePath":"/opt/code","revisionId":")" +
                         Text(got->body, "revisionId") + R"("})",
                     {{"Content-Type", "application/json"}, {"x-storage-type", "local"}});
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->status, 200) << updated->body;
    // The check reads by plain name whatever form the update used, which proves that all three
    // reach the same record.
    auto after = Send("GET", "/functions/0-svc-up");
    ASSERT_TRUE(after);
    EXPECT_EQ(Text(after->body, "description"), description) << after->body;
  }
  // A URN that ends in an alias names no version record.
  auto aliased = admin_->Send("a", "PUT", kAPI + "/functions/zd:cn:B:T:function:0-svc-up:live", "",
                              R"({"cpu":500,"memory":500,"timeout":3,"storageType":"local"})",
                              {{"Content-Type", "application/json"}, {"x-storage-type", "local"}});
  ASSERT_TRUE(aliased);
  EXPECT_NE(aliased->status, 200) << aliased->body;
}

TEST_F(AdminOnRepositoryTest, AnAliasAndATriggerOverTheirLives) {
  const std::string revision = CreateZipped("0-svc-fn");
  ASSERT_FALSE(revision.empty());
  // The alias and the trigger below both refer to version 1, so nothing after this makes sense if
  // publishing fails.
  auto published = Send("POST", "/functions/0-svc-fn/versions",
                        R"({"revisionId":")" + revision + R"(","versionDesc":"v1"})");
  ASSERT_TRUE(published);
  ASSERT_EQ(published->status, 200) << published->body;

  struct Step {
    std::string method, path, body;
    int status;
    std::string contains;
  };
  // The steps build on each other: the alias is created, read, then counted. The name with a
  // leading hyphen comes last and is refused with the same code 4104 as publishing local code.
  const Step steps[] = {
      {"POST", "/functions/0-svc-fn/aliases",
       R"({"name":"live","functionVersion":"1","routingConfig":{"1":100}})", 200,
       R"("name":"live")"},
      {"GET", "/functions/0-svc-fn/aliases/live", "", 200, R"("functionVersion":"1")"},
      {"GET", "/functions/0-svc-fn/aliases", "", 200, R"("total":1)"},
      {"POST", "/functions/0-svc-fn/aliases",
       R"({"name":"-bad","functionVersion":"1","routingConfig":{"1":100}})", 500, R"("code":4104)"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.method + " " + s.path);
    auto r = Send(s.method, s.path, s.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, s.status) << r->body;
    EXPECT_NE(r->body.find(s.contains), std::string::npos) << r->body;
  }
  // The update has to send the alias's revision id, so it is fetched first.
  auto alias = Send("GET", "/functions/0-svc-fn/aliases/live");
  ASSERT_TRUE(alias);
  auto changed = Send("PUT", "/functions/0-svc-fn/aliases/live",
                      R"({"functionVersion":"1","description":"d","routingConfig":{"1":100},)"
                      R"("revisionId":")" +
                          Text(alias->body, "revisionId") + R"("})");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->status, 200) << changed->body;
  EXPECT_NE(changed->body.find(R"("description":"d")"), std::string::npos) << changed->body;
  auto dropped = Send("DELETE", "/functions/0-svc-fn/aliases/live");
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->body, R"({"code":0,"message":"","result":null})");
  // No layer yet: the repository's own answer comes back.
  auto layers = Send("GET", "/layers", "", "ownerFlag=1");
  ASSERT_TRUE(layers);
  EXPECT_EQ(layers->body, R"({"code":4113,"message":"the layer does not exist"})");

  // A trigger with a generated secret: plain once in the create answer, enciphered in reads.
  auto trig = Send("POST", "/trigger",
                   R"({"funcId":"zd:cn:B:T:function:0-svc-fn:1","triggerType":"HTTP",)"
                   R"("spec":{"httpMethod":"POST","resourceId":"r1","authFlag":true,)"
                   R"("authAlgorithm":"HMAC-SHA256"}})");
  ASSERT_TRUE(trig);
  ASSERT_EQ(trig->status, 200) << trig->body;
  const std::string secret = Text(trig->body, "appSecret");
  // Stops the test on a missing secret: an empty text is found at position 0 of every body, so the
  // searches below would say nothing about a leak.
  ASSERT_EQ(secret.size(), admin::router::kTriggerSecretLength) << trig->body;
  const std::string id = Text(trig->body, "triggerId");
  ASSERT_FALSE(id.empty()) << trig->body;
  auto read = Send("GET", "/trigger/" + id);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 200) << read->body;
  // Searches the whole body, so the plain secret is caught under whatever key it might appear.
  EXPECT_EQ(read->body.find(secret), std::string::npos) << read->body;
  // Lists by the URN the trigger was created on, version included; the list must hide the plain
  // secret just as the single read does.
  auto list = Send("GET", "/trigger/list/zd:cn:B:T:function:0-svc-fn:1");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200) << list->body;
  EXPECT_EQ(list->body.find(secret), std::string::npos);
  auto del = Send("DELETE", "/trigger/" + id);
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 200) << del->body;
  // The second delete fails with 500, which shows that the first one really removed the trigger
  // and that deleting is not idempotent.
  auto again = Send("DELETE", "/trigger/" + id);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 500) << again->body;
}

}  // namespace
}  // namespace taskweave::function_repository::router
