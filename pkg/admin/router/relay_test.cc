// The alias, layer, trigger and instance routes through the running admin with signed
// requests, against the scripted back ends: what reaches the back end and what the caller gets.
#include "pkg/admin/router/relay.h"

#include <gtest/gtest.h>

#include <set>

#include "pkg/admin/fileutil/fileutil.h"
#include "pkg/admin/function/admin_under_test.h"
#include "pkg/admin/service/accessor/accessor.h"
#include "pkg/admin/service/instancemanager/instancemanager.h"
#include "pkg/admin/service/repo/repo.h"
#include "pkg/common/httpclient/httpclient.h"
#include "test/support/adminbackends/adminbackends.h"
#include "test/support/logging/log_capture.h"

namespace taskweave::admin::router {
namespace {

namespace backends = test::support::adminbackends;
using test::support::http::Headers;

const std::string kRepo = backends::kRepositoryBase;
const std::string kAPI = "/serverless/v1";
const std::string kWorkerManager = "/worker-manager/v1/functions";
// What the caller sees when the real cause is withheld, for example after a 200 with an empty body
// or a 403 that is not JSON.
const std::string kMasked = R"({"code":130500,"message":"internal system error"})";
const std::string kJSON = "application/json";

// One case: the signed request, what the back end sees ("-": nothing) and the answer.
struct Case {
  // Shown by SCOPED_TRACE when a check of the case fails.
  std::string name;
  // The path is written as it is sent, with its percent escapes, and the query has no leading
  // question mark.
  std::string method, path, query, body;
  std::string seen;      // "METHOD path?query" the back end got; "-": none
  std::string seenBody;  // exact; "*" for any
  // The status the caller gets, which can differ from the back end's: a 400 from the worker
  // manager arrives as 500.
  int status;
  std::string answer;  // exact; "*" for any
  // JSON unless a row says otherwise. The form cases replace it, and an empty list sends no
  // content type.
  Headers headers = {{"Content-Type", kJSON}};
};

// One fake server plays the repository, the frontend and the worker manager, told apart by their
// URL prefixes. "Nothing was sent" therefore means nothing to any of the three.
class RelayRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = backends::Backend::Start();
    ASSERT_TRUE(b) << b.error().Text();
    back = std::move(*b);
    common::httpclient::Config hc;
    auto http = common::httpclient::New(hc);
    // Each setter returns the client it replaces, which TearDown puts back.
    prevRepo = service::repo::SetForTest(std::make_shared<service::repo::functionRepo>(
        http, back->URL() + kRepo, fileutil::ProcessStreams()));
    prevAccessor = service::accessor::SetForTest(
        std::make_shared<service::accessor::functionAccessor>(http, back->URL() + kAPI));
    prevManager = service::instancemanager::SetForTest(
        std::make_shared<service::instancemanager::instanceManager>(http,
                                                                    back->URL() + kWorkerManager));
    ASSERT_TRUE(admin.Up());
  }
  void TearDown() override {
    // Waits until no request is running before the clients are exchanged, so that none is answered
    // by a mixture of old and new ones.
    admin.WaitIdle();
    service::repo::SetForTest(prevRepo);
    service::accessor::SetForTest(prevAccessor);
    service::instancemanager::SetForTest(prevManager);
  }

  // identity: whether the back end gets the four identity headers (else the trace id only).
  void Run(const std::vector<Case>& cases, bool identity = true) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Drops the recorded requests and keeps the scripted replies, which the later cases still
      // need.
      back->Clear();
      auto r = admin.Send("a", c.method, c.path, c.query, c.body, c.headers);
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->status, c.status) << r->body;
      if (c.answer != "*") {
        EXPECT_EQ(r->body, c.answer);
      }
      auto seen = back->Requests();
      // A case that must send nothing ends here, as there is no request whose body and headers
      // could be checked.
      if (c.seen == "-") {
        EXPECT_TRUE(seen.empty()) << seen.front().method << " " << seen.front().path;
        continue;
      }
      ASSERT_FALSE(seen.empty());
      // The last request is the one compared, because deleting a trigger sends a read first. A
      // case that expects the read here thereby shows that no delete followed.
      const auto& s = seen.back();
      // The query is compared as sent. In these cases its keys are in alphabetical order, whatever
      // order the caller used.
      EXPECT_EQ(s.method + " " + s.path + (s.query.empty() ? "" : "?" + s.query), c.seen);
      if (c.seenBody != "*") {
        EXPECT_EQ(s.body, c.seenBody);
      }
      // A header that was not sent reads as an empty text, so with identity false this checks that
      // the tenant is withheld.
      EXPECT_EQ(s.Header("X-Tenant-Id"), identity ? "T" : "");
      EXPECT_EQ(s.Header("X-Business-Id"), identity ? "B" : "");
      // The trace id is expected in both modes.
      EXPECT_EQ(s.Header("X-Trace-Id"), "trace-1");
    }
  }

  std::unique_ptr<backends::Backend> back;
  std::shared_ptr<service::repo::Interface> prevRepo;
  std::shared_ptr<service::accessor::Interface> prevAccessor;
  std::shared_ptr<service::instancemanager::Interface> prevManager;
  // Declared after the fake back end, so it is destroyed before it.
  function::AdminUnderTest admin{RelayHandlers(function::TestServices())};
};

// The reply has spaces after its commas and the raw characters < & >. The answer must come back
// compact with the three escaped, which shows that the text is rewritten and not copied.
const std::string kAliasEnvelope = R"({"code":0, "message":"", "result":{"name":"a1","x":"<&>"}})";
const std::string kAliasAnswer =
    R"({"code":0,"message":"","result":{"name":"a1","x":"\u003c\u0026\u003e"}})";

// Function f answers with success and function g with refusals, so a row picks the outcome by its
// path.
TEST_F(RelayRoutesTest, AliasRoutes) {
  const std::string fa = kRepo + "/functions/f/aliases";
  back->SetReply("POST", fa, {200, kAliasEnvelope, {}});
  back->SetReply("GET", fa, {200, kAliasEnvelope, {}});
  back->SetReply("GET", fa + "/a1", {200, kAliasEnvelope, {}});
  back->SetReply("PUT", fa + "/a1", {200, kAliasEnvelope, {}});
  back->SetReply("DELETE", fa + "/a1", {200, backends::RepositoryResult("null"), {}});
  // %3F is an escaped question mark. The alias "a?b" must stay one path segment, since unescaped
  // it would begin a query. The empty 200 is not a valid envelope and is answered as an internal
  // error.
  back->SetReply("GET", fa + "/a%3Fb", {200, "", {}});
  // This code is passed on with its text, while the next one keeps its number and loses its text.
  back->SetReply(
      "POST", kRepo + "/functions/g/aliases",
      {500, R"({"code":4104,"message":"invalid alias name. check input parameters"})", {}});
  // "secret detail" must not reach the caller. The list case expects code 121052 with the general
  // message in its place.
  back->SetReply("GET", kRepo + "/functions/g/aliases",
                 {500, R"({"code":121052,"message":"secret detail"})", {}});
  const std::string api = kAPI + "/functions";
  // In the first row "NAME" fills the name, so field names match without regard to case, and the
  // tenantId is dropped. The update row shows the path's values replacing those of the body, and a
  // routingConfig that was not given going out as null.
  Run({
      {"create: every field in order, weights sorted, identity fields ignored", "POST",
       api + "/f/aliases", "",
       R"({"routingConfig":{"2":30,"1":70},"NAME":"a1","tenantId":"X","functionVersion":"1"})",
       "POST " + fa,
       R"({"name":"a1","functionVersion":"1","description":"","routingConfig":{"1":70,"2":30},"revisionId":""})",
       200, kAliasAnswer},
      {"create: a weight that is no integer", "POST", api + "/f/aliases", "",
       R"({"name":"a1","routingConfig":{"1":0.5}})", "-", "", 400, ""},
      {"create: empty body", "POST", api + "/f/aliases", "", "", "-", "", 400, ""},
      {"create: the repository's refusal comes back", "POST", api + "/g/aliases", "",
       R"({"name":"-bad"})", "POST " + kRepo + "/functions/g/aliases", "*", 500,
       R"({"code":4104,"message":"invalid alias name. check input parameters"})"},
      {"list: no query sends none", "GET", api + "/f/aliases", "", "", "GET " + fa, "", 200,
       kAliasAnswer},
      {"list: the three parameters as they are, identity in the query ignored", "GET",
       api + "/f/aliases", "pageSize=x&functionVersion=1&tenantId=X&X-Tenant-ID=X", "",
       "GET " + fa + "?functionVersion=1&pageSize=x", "", 200, kAliasAnswer},
      {"list: a masked repository code", "GET", api + "/g/aliases", "", "",
       "GET " + kRepo + "/functions/g/aliases", "", 500,
       R"({"code":121052,"message":"internal system error"})"},
      {"get: the name as one segment; 200 with an empty body is 130500", "GET",
       api + "/f/aliases/a%3Fb", "", "", "GET " + fa + "/a%3Fb", "", 500, kMasked},
      {"update: the path's URN and name in the body", "PUT", api + "/f/aliases/a1", "",
       R"({"functionVersion":"2","FunctionURN":"x","AliasName":"y"})", "PUT " + fa + "/a1",
       R"({"name":"","functionVersion":"2","description":"","routingConfig":null,"revisionId":"","FunctionURN":"f","AliasName":"a1"})",
       200, kAliasAnswer},
      {"delete: the null result", "DELETE", api + "/f/aliases/a1", "", "", "DELETE " + fa + "/a1",
       "", 200, R"({"code":0,"message":"","result":null})"},
  });
}

// Checks the layer routes, above all where a layer's name looks like a part of the route, as
// "versions" and "update" do.
TEST_F(RelayRoutesTest, LayerRoutes) {
  const std::string ok = backends::RepositoryResult(R"({"name":"l"})");
  // The paths share one reply, so the answer cannot tell which operation ran. The "seen" column
  // does that.
  for (const auto& [m, p] :
       std::vector<std::pair<std::string, std::string>>{{"POST", "/layers/l/versions"},
                                                        {"POST", "/layers/versions/versions"},
                                                        {"POST", "/layers/update/versions"},
                                                        {"GET", "/layers"},
                                                        {"GET", "/layers/l/versions"},
                                                        {"GET", "/layers/l/versions/3"},
                                                        {"DELETE", "/layers/l"},
                                                        {"DELETE", "/layers/l/versions/3"}}) {
    back->SetReply(m, kRepo + p, {200, ok, {}});
  }
  // For layer z the package is refused by the repository and not by the admin, which forwards the
  // text without decoding it.
  back->SetReply("POST", kRepo + "/layers/z/versions",
                 {500, R"({"code":121016,"message":"failed to decode req.ZipFile"})", {}});
  const std::string api = kAPI + "/layers";
  const std::string ans = R"({"code":0,"message":"","result":{"name":"l"}})";
  // Missing texts go out as "" and a missing list as null. The value layerVersion=abc is forwarded
  // unchecked, whereas layerName is dropped from the version list, whose keys do not include it. A
  // negative or fractional version is refused before anything is sent.
  Run({
      {"create", "POST", api + "/l/versions", "",
       R"({"zipFile":"UEs=","compatibleRuntimes":["cpp11"],"tenantId":"X"})",
       "POST " + kRepo + "/layers/l/versions",
       R"({"zipFile":"UEs=","compatibleRuntimes":["cpp11"],"description":"","licenseInfo":""})",
       200, ans},
      {"create: a layer named versions", "POST", api + "/versions/versions", "", "{}",
       "POST " + kRepo + "/layers/versions/versions",
       R"({"zipFile":"","compatibleRuntimes":null,"description":"","licenseInfo":""})", 200, ans},
      {"create: runtimes that are no list of texts", "POST", api + "/l/versions", "",
       R"({"compatibleRuntimes":[1]})", "-", "", 400, ""},
      {"create: the repository's code for a package that is no Base64", "POST", api + "/z/versions",
       "", R"({"zipFile":"***"})", "POST " + kRepo + "/layers/z/versions", "*", 500,
       R"({"code":121016,"message":"internal system error"})"},
      {"update wins over versions", "POST", api + "/update/versions", "",
       R"({"version":2,"lastUpdateTime":"t"})", "POST " + kRepo + "/layers/update/versions",
       R"({"description":"","licenseInfo":"","lastUpdateTime":"t","version":2})", 200, ans},
      {"update: a negative version", "POST", api + "/update/l", "", R"({"version":-1})", "-", "",
       400, ""},
      {"update: a fractional version", "POST", api + "/update/l", "", R"({"version":1.5})", "-", "",
       400, ""},
      {"list: bare", "GET", api, "", "", "GET " + kRepo + "/layers", "", 200, ans},
      {"list: the six parameters, identity ignored", "GET", api,
       "layerVersion=abc&ownerFlag=1&layerName=l&compatibleRuntime=c&pageIndex=1&pageSize=2"
       "&tenantId=X",
       "",
       "GET " + kRepo +
           "/layers?compatibleRuntime=c&layerName=l&layerVersion=abc&ownerFlag=1&pageIndex=1"
           "&pageSize=2",
       "", 200, ans},
      {"versions", "GET", api + "/l/versions", "pageIndex=1&layerName=no", "",
       "GET " + kRepo + "/layers/l/versions?pageIndex=1", "", 200, ans},
      {"one version", "GET", api + "/l/versions/3", "", "", "GET " + kRepo + "/layers/l/versions/3",
       "", 200, ans},
      {"delete", "DELETE", api + "/l", "", "", "DELETE " + kRepo + "/layers/l", "", 200, ans},
      {"delete a version", "DELETE", api + "/l/versions/3", "", "",
       "DELETE " + kRepo + "/layers/l/versions/3", "", 200, ans},
  });
}

// The word "list" in the path has to win over a trigger id, for reading and for deleting.
TEST_F(RelayRoutesTest, TriggerRoutes) {
  const std::string trig = backends::RepositoryResult(R"({"triggerId":"t1"})");
  const std::string trigAnswer = R"({"code":0,"message":"","result":{"triggerId":"t1"}})";
  back->SetReply("GET", kRepo + "/triggers/t1", {200, trig, {}});
  back->SetReply("DELETE", kRepo + "/triggers/t1", {200, backends::RepositoryResult("null"), {}});
  back->SetReply("GET", kRepo + "/triggers", {200, trig, {}});
  // Deleting a list names the function in the path, where the colon stays as it is. Reading the
  // list sends it as the query funcId=f%3A1.
  back->SetReply("DELETE", kRepo + "/triggers/function/f:1",
                 {200, backends::RepositoryResult("null"), {}});
  // No reply is scripted for deleting "gone", because the failed read must end the request.
  back->SetReply("GET", kRepo + "/triggers/gone",
                 {500, R"({"code":4117,"message":"trigger not found"})", {}});
  const std::string api = kAPI + "/trigger";
  Run({
      {"get", "GET", api + "/t1", "", "", "GET " + kRepo + "/triggers/t1", "", 200, trigAnswer},
      {"list wins over the id", "GET", api + "/list/f:1", "", "",
       "GET " + kRepo + "/triggers?funcId=f%3A1", "", 200, trigAnswer},
      {"list with a page", "GET", api + "/list/f", "pageSize=5&tenantId=X", "",
       "GET " + kRepo + "/triggers?funcId=f&pageSize=5", "", 200, trigAnswer},
      {"delete the list", "DELETE", api + "/list/f:1", "", "",
       "DELETE " + kRepo + "/triggers/function/f:1", "", 200,
       R"({"code":0,"message":"","result":null})"},
      {"delete: read then delete", "DELETE", api + "/t1", "", "",
       "DELETE " + kRepo + "/triggers/t1", "", 200, R"({"code":0,"message":"","result":null})"},
      {"delete: no delete when the read fails", "DELETE", api + "/gone", "", "",
       "GET " + kRepo + "/triggers/gone", "", 500,
       R"({"code":4117,"message":"trigger not found"})"},
  });
  // The delete is a read, then the delete.
  back->Clear();
  // Run compares the last request alone, so the order of the two is checked here with a request of
  // its own.
  ASSERT_TRUE(admin.Send("a", "DELETE", api + "/t1"));
  auto seen = back->Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method + " " + seen[1].method, "GET DELETE");
}

// Follows the secret through a create with the caller's own, two creates with generated ones, a
// read, and the specs that cannot carry one. The log is captured throughout.
TEST_F(RelayRoutesTest, TriggerSecrets) {
  // The repository answers with the trigger spec as it stored it: the secret enciphered.
  back->SetScript("POST", kRepo + "/triggers", [](const backends::Seen& s) {
    // A spec that could not be merged arrives as an empty body. This branch gives the refusal that
    // the last loop expects.
    if (s.body.empty()) {
      return backends::Reply{500, R"({"code":4104,"message":"spec is invalid"})", {}};
    }
    // The stored spec never shows the plain text, whatever was sent, so a plain secret in the
    // caller's answer must have been put back by the admin.
    return backends::Reply{
        200,
        backends::RepositoryResult(
            R"({"triggerId":"t9","spec":{"appId":"x","appSecret":"ENCIPHERED","authFlag":true}})"),
        {}};
  });
  back->SetReply(
      "GET", kRepo + "/triggers/t9",
      {200,
       backends::RepositoryResult(R"({"triggerId":"t9","spec":{"appSecret":"ENCIPHERED"}})"),
       {}});
  back->SetReply("GET", kRepo + "/triggers", {200, backends::RepositoryResult("[]"), {}});
  // Starts before the first create, so the checks at the end cover the log lines of every request
  // in this test.
  test::support::logging::LogCapture log;
  const std::string api = kAPI + "/trigger";
  const Headers json{{"Content-Type", kJSON}};

  // The caller's app id and secret are kept; the trigger spec's keys come out sorted.
  auto r = admin.Send("a", "POST", api, "",
                      R"({"funcId":"f:1","triggerType":"HTTP","spec":{"resourceId":"r",)"
                      R"("authFlag":true,"appSecret":"mine","appId":"app7","n":1}})",
                      json);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  auto seen = back->Requests();
  ASSERT_EQ(seen.size(), 1u);
  // The record's fields come in fixed order with the missing ones empty, and the unknown key "n"
  // inside the spec is kept.
  EXPECT_EQ(
      seen[0].body,
      R"({"funcId":"f:1","triggerId":"","triggerType":"HTTP","revisionId":"","createTime":"",)"
      R"("spec":{"appId":"app7","appSecret":"mine","authFlag":true,"n":1,"resourceId":"r"}})");
  EXPECT_NE(r->body.find(R"("appSecret":"mine")"), std::string::npos) << r->body;

  // Without one, a fresh secret, given back once in place of the enciphered text.
  back->Clear();
  // The empty appId counts as none, so the business id is used, and the true flag without a secret
  // asks for a generated one.
  r = admin.Send("a", "POST", api, "",
                 R"({"funcId":"f:1","triggerType":"HTTP","spec":{"authFlag":true,"appId":""}})",
                 json);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  const std::string body = back->Requests().at(0).body;
  const std::string key = R"("appSecret":")";
  const auto at = body.find(key);
  ASSERT_NE(at, std::string::npos) << body;
  // The secret is random, so it is read from what the repository received: the 32 characters
  // behind "appSecret":" are taken and then looked for in the answer.
  const std::string secret = body.substr(at + key.size(), kTriggerSecretLength);
  // A quote exactly 32 characters on shows that the secret is no longer than that.
  EXPECT_EQ(body[at + key.size() + kTriggerSecretLength], '"');
  for (char c : secret) EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) << secret;
  EXPECT_NE(body.find(R"("appId":"B")"), std::string::npos) << body;  // the business id
  // The caller must get the very secret the repository was given, or its later requests could not
  // match the stored trigger.
  EXPECT_NE(r->body.find(key + secret + "\""), std::string::npos) << r->body;
  EXPECT_EQ(r->body.find("ENCIPHERED"), std::string::npos);
  // A second one differs.
  back->Clear();
  r = admin.Send("a", "POST", api, "", R"({"funcId":"f","spec":{"authFlag":true}})", json);
  ASSERT_TRUE(r);
  // Looks for the first secret in the second request, so a value kept from one create to the next
  // would be found.
  EXPECT_EQ(back->Requests().at(0).body.find(secret), std::string::npos);

  // Reads pass the enciphered form.
  r = admin.Send("a", "GET", api + "/t9");
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("ENCIPHERED"), std::string::npos);
  EXPECT_EQ(r->body.find(secret), std::string::npos);

  // A spec that is absent, null, an array or a text reaches the repository with an empty body.
  for (const std::string spec : {"", R"(,"spec":null)", R"(,"spec":[1])", R"(,"spec":"s")"}) {
    SCOPED_TRACE(spec);
    back->Clear();
    // The loop's text is put behind the funcId: the empty one gives {"funcId":"f"} and the second
    // {"funcId":"f","spec":null}.
    r = admin.Send("a", "POST", api, "", R"({"funcId":"f")" + spec + "}", json);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, R"({"code":4104,"message":"spec is invalid"})");
    // The request is still sent, once and without content, and the 4104 above is the repository's
    // answer to it.
    ASSERT_EQ(back->Requests().size(), 1u);
    EXPECT_EQ(back->Requests()[0].body, "");
  }
  // The bad specs leave this line in the log, so the capture was working when the next two checks
  // find no secret.
  EXPECT_GT(log.Count("failed to marshal json data"), 0);
  // Neither the generated secret nor the caller's "mine" may be written to the log.
  EXPECT_EQ(log.Text().find(secret), std::string::npos);
  EXPECT_EQ(log.Text().find("mine"), std::string::npos);
}

// The frontend's and the worker manager's routes under the fake.
TEST_F(RelayRoutesTest, InstanceRoutes) {
  const std::string wm = kWorkerManager;
  // The spaces in this reply must be gone from the answer.
  back->SetReply("GET", wm + "/instance/query", {200, R"([ {"InstanceID":"i1"} ])", {}});
  back->SetReply("GET", kAPI + "/instance/queryinstance/i%3F1",
                 {200, R"({"InstanceID":"i?1","Status":"running"})", {}});
  // A plain text with status 400. The caller gets status 500 with the 400 as the code and the text
  // as the message.
  back->SetReply("GET", kAPI + "/instance/queryinstance/lost", {400, "instance not found", {}});
  // Chooses the reply by the instance id in the body. The quotes are part of the search, so "ok"
  // matches a whole value and not a piece of a longer word. An id that is not listed gets the 400
  // at the end.
  back->SetScript("DELETE", wm + "/worker/delete", [](const backends::Seen& s) {
    if (s.body.find("\"ok\"") != std::string::npos) {
      return backends::Reply{200, R"({"code":150200,"message":"ok","reserved":false})", {}};
    }
    // Status 200 with a code other than 150200: the admin must look at the code, since the status
    // alone would pass for success.
    if (s.body.find("\"failed\"") != std::string::npos) {
      return backends::Reply{200, R"({"code":150500,"message":"terminate failed"})", {}};
    }
    if (s.body.find("\"broken\"") != std::string::npos) {
      return backends::Reply{500, R"({"code":150500,"message":"service not found"})", {}};
    }
    return backends::Reply{400, R"({"code":150500,"message":"can not find this instance"})", {}};
  });
  const std::string del = R"({"InstanceID":"%s","FuncName":"","FuncVersion":"","TenantID":"T",)"
                          R"("BusinessID":"B","Applier":"","Force":true})";
  // Puts the id in place of the two characters "%s". The rest of the text is the fixed part that
  // the worker manager must receive, with the tenant and the business id of the signed identity.
  auto delBody = [&](const std::string& id) {
    std::string b = del;
    b.replace(b.find("%s"), 2, id);
    return b;
  };
  // The queries are GET requests that carry their names in a JSON body, with an empty FunctionName
  // when the path has just the service. The three failing deletions differ in status, yet the
  // caller gets the same code 150500 with the general message.
  Run({
      {"query a service", "GET", kAPI + "/instance/query/s1", "", "",
       "GET " + wm + "/instance/query", R"({"ServiceName":"s1","FunctionName":""})", 200,
       R"([{"InstanceID":"i1"}])"},
      {"query a function", "GET", kAPI + "/instance/query/s1/f1", "tenantId=X", "",
       "GET " + wm + "/instance/query", R"({"ServiceName":"s1","FunctionName":"f1"})", 200, "*"},
      {"instance status: the id as one segment", "GET", kAPI + "/instance/queryinstance/i%3F1", "",
       "", "GET " + kAPI + "/instance/queryinstance/i%3F1", "", 200,
       R"({"InstanceID":"i?1","Status":"running"})"},
      {"instance status: the frontend's status and text", "GET",
       kAPI + "/instance/queryinstance/lost", "", "",
       "GET " + kAPI + "/instance/queryinstance/lost", "", 500,
       R"({"code":400,"message":"instance not found"})"},
      {"delete", "DELETE", kAPI + "/instance/ok", "", "", "DELETE " + wm + "/worker/delete",
       delBody("ok"), 200, R"({"code":150200,"message":"ok","reserved":false})"},
      {"delete: a 400 is the worker manager's error", "DELETE", kAPI + "/instance/other", "", "",
       "DELETE " + wm + "/worker/delete", delBody("other"), 500,
       R"({"code":150500,"message":"internal system error"})"},
      {"delete: a 200 that is no success", "DELETE", kAPI + "/instance/failed", "", "",
       "DELETE " + wm + "/worker/delete", delBody("failed"), 500,
       R"({"code":150500,"message":"internal system error"})"},
      {"delete: a coded 500", "DELETE", kAPI + "/instance/broken", "", "",
       "DELETE " + wm + "/worker/delete", delBody("broken"), 500,
       R"({"code":150500,"message":"internal system error"})"},
  });
  // The worker manager is told who asks, whatever the caller put in the body or query.
  back->Clear();
  // The caller claims tenant X in both the query and the body, and the worker manager must still
  // be told "T".
  auto r = admin.Send("a", "DELETE", kAPI + "/instance/ok", "TenantID=X", R"({"TenantID":"X"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(back->Requests().at(0).body, delBody("ok"));
}

// The kill signal: the owner check refuses without an owners source, and the body rules.
class FixedOwners : public service::instancemanager::InstanceOwners {
 public:
  explicit FixedOwners(std::set<std::string> own) : own_(std::move(own)) {}
  // An id outside the set gives false and not an error, which is the plain "not yours" case.
  Result<bool> Owns(const std::string& tenant, const std::string& id) override {
    return tenant == "T" && own_.contains(id);
  }

 private:
  std::set<std::string> own_;
};

// Starts without an owners source, then installs one that knows two instances and goes through the
// accepted and refused bodies.
TEST_F(RelayRoutesTest, KillSignalRoutes) {
  // The frontend's path has the extra segment "posix", which the caller's path does not.
  const std::string kill = kAPI + "/posix/instance/kill";
  back->SetScript("POST", kill, [](const backends::Seen& s) {
    // The id "limited" belongs to the caller, so it passes the owner check and the refusal comes
    // from the frontend.
    if (s.body.find("limited") != std::string::npos)
      return backends::Reply{403, "\x08\xed\x07", {}};
    return backends::Reply{200, R"({})", {}};
  });
  // Keeps the earlier source for the last line of the test. TearDown does not restore this one.
  auto before = service::instancemanager::SetOwnersForTest(nullptr);
  auto r = admin.Send("a", "POST", kAPI + "/instance/kill", "",
                      R"({"signal":9,"instanceID":"mine"})", {{"Content-Type", kJSON}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  // Without a source even "mine" is refused, and the check below shows that the refusal comes
  // before anything is sent.
  EXPECT_EQ(r->body, R"({"code":4135,"message":"user permission deny"})");
  EXPECT_TRUE(back->Requests().empty());

  service::instancemanager::SetOwnersForTest(
      std::make_shared<FixedOwners>(std::set<std::string>{"mine", "limited"}));
  // Form fields are named Signal and InstanceID, whereas the JSON body uses signal and instanceID.
  // Both end up as the same JSON for the frontend.
  const Headers form{{"Content-Type", "application/x-www-form-urlencoded"}};
  // The frontend's body is written anew with the signal first, and the caller's tenantId is
  // dropped. A signal given as text is refused in JSON, while a form needs just a text that reads
  // as a number, such as 15. The last argument makes Run check that tenant and business id are not
  // sent.
  Run(
      {
          {"own instance: the body in key order, the trace id only", "POST",
           kAPI + "/instance/kill", "", R"({"instanceID":"mine","signal":9,"tenantId":"X"})",
           "POST " + kill, R"({"signal":9,"instanceID":"mine"})", 200, "{}"},
          {"a form", "POST", kAPI + "/instance/kill", "", "Signal=15&InstanceID=mine",
           "POST " + kill, R"({"signal":15,"instanceID":"mine"})", 200, "{}", form},
          {"no content type: a form",
           "POST",
           kAPI + "/instance/kill",
           "",
           "Signal=2&InstanceID=mine",
           "POST " + kill,
           R"({"signal":2,"instanceID":"mine"})",
           200,
           "{}",
           {}},
          {"another tenant's instance", "POST", kAPI + "/instance/kill", "",
           R"({"signal":9,"instanceID":"theirs"})", "-", "", 500,
           R"({"code":4135,"message":"user permission deny"})"},
          {"signal as text", "POST", kAPI + "/instance/kill", "",
           R"({"signal":"9","instanceID":"mine"})", "-", "", 400, ""},
          {"form signal as text", "POST", kAPI + "/instance/kill", "", "Signal=x&InstanceID=mine",
           "-", "", 400, "", form},
          {"empty body", "POST", kAPI + "/instance/kill", "", "", "-", "", 400, ""},
          {"another content type",
           "POST",
           kAPI + "/instance/kill",
           "",
           "signal: 9",
           "-",
           "",
           400,
           "",
           {{"Content-Type", "application/yaml"}}},
          {"the frontend's limit: a 403 that is no JSON", "POST", kAPI + "/instance/kill", "",
           R"({"signal":9,"instanceID":"limited"})", "POST " + kill, "*", 500, kMasked},
      },
      /*identity=*/false);
  service::instancemanager::SetOwnersForTest(before);
}

}  // namespace
}  // namespace taskweave::admin::router
