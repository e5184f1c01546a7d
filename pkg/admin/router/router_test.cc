// The admin frame driven through the real router: the route table with its layers in order,
// authentication of every request by its signature, privilege, limits and error bodies.
#include "pkg/admin/router/router.h"

#include <gtest/gtest.h>

#include <any>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pkg/admin/innererr/innererr.h"
#include "pkg/common/adminhttputil/sign.h"

namespace taskweave::admin::router {
namespace {

namespace sign = common::adminhttputil;
using common::concurrency::FakeClock;
using common::concurrency::TimerService;

// Fixed time in milliseconds for both signing and checking, so no case depends on the real clock.
// Its 13 digits matter where a case edits the timestamp in place.
constexpr std::int64_t kNow = 1700000000000;

// What the client would have received. done separates a request that was never answered from one
// answered with empty fields.
struct Sent {
  int status = 0;
  std::string body;
  std::string contentType;
  bool done = false;
};

// A request whose texts it owns.
struct TestRequest {
  // Every argument has a default, so a test can write {method, path} for the common case and reset
  // a request with empty braces.
  TestRequest(std::string m = "GET", std::string p = "", std::string q = "")
      : method(std::move(m)), path(std::move(p)), query(std::move(q)) {}
  std::string method;
  std::string path;
  std::string query;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Sends one request through the router and returns a snapshot of the answer as it stands when the
// router returns. With no executor the chain runs inside the call, so the answer is normally
// there; a handler that keeps its Responder leaves done false in the snapshot.
Sent Dispatch(const hs::Router& router, const TestRequest& t) {
  // The question mark is added just when there is a query: "/a" with "q=v" gives "/a?q=v", and
  // with an empty query stays "/a".
  std::string target = t.path + (t.query.empty() ? "" : "?" + t.query);
  std::vector<hs::HeaderField> fields;
  for (const auto& [k, v] : t.headers) fields.push_back({k, v});
  hs::Request req;
  req.method = t.method;
  req.target = target;
  req.path = t.path;
  req.query = t.query;
  req.body = t.body;
  req.proto = "HTTP/1.1";
  req.headers = fields;
  // Shared with the callback, because a parked Responder may answer after this function has
  // returned and must still have somewhere to write.
  auto out = std::make_shared<Sent>();
  router.Dispatch(req, hs::Responder([out](hs::Response&& r) {
                    out->status = r.status;
                    out->body = r.body;
                    if (auto ct = r.Header("Content-Type")) out->contentType = *ct;
                    out->done = true;
                  }));
  return *out;
}

// Adds a valid authorization header for the app (signing the normalised path as the signed
// client does) to the request.
void SignAs(TestRequest& t, const std::string& app, const std::string& secret,
            std::int64_t ts = kNow, std::string_view signedBody = {}, bool useSignedBody = false) {
  // The same text goes into the signature and into the header, so the two agree unless a case
  // edits the header afterwards.
  const std::string tsText = std::to_string(ts);
  const std::string path = sign::NormalizePath(t.path);
  // The signature covers method, normalised path, query, body, app, secret and timestamp.
  // useSignedBody is a separate flag because an empty signedBody is itself a meaningful choice: it
  // signs the empty text even though the request has a body.
  auto sig = sign::Sign(
      {t.method, path, t.query, useSignedBody ? signedBody : t.body, app, secret, tsText});
  // A fatal assertion returns from this helper and not from the calling test, which would carry on
  // with an unsigned request.
  ASSERT_TRUE(sig);
  t.headers.emplace_back("authorization", sign::AuthorizationValue(app, tsText, *sig, "jwt-x"));
}

// Shared configuration. The six weights all differ, so a number in a trail or a counter tells
// which class was charged.
config::Config MakeConfig() {
  config::Config c;
  c.CLIVersion = "1.2.3";
  c.Serving.WriteTimeout = 30;
  auto& r = c.RateLimits;
  r.CreateWeight = 11;
  r.DeleteWeight = 12;
  r.UpdateWeight = 13;
  r.QueryWeight = 14;
  r.InvokeWeight = 15;
  r.LogQueryWeight = 16;
  auto apps = std::make_shared<config::Credentials>();
  // The last field is the privilege mask, one digit per privilege in the order create, delete,
  // update, query. Thus "0001" may just query, and "1110" may do everything but query.
  apps->Add({"app1", common::utils::SecretBuffer("secret-1"), "t1", "b1", "p1", "1111"});
  apps->Add({"ro", common::utils::SecretBuffer("secret-ro"), "t2", "b2", "", "0001"});
  apps->Add({"noquery", common::utils::SecretBuffer("secret-nq"), "t3", "b3", "", "1110"});
  c.Apps = std::move(apps);
  return c;
}

// ---- the route table, with layers that record themselves ----

std::string Trail(const hs::Request& req) {
  // The value is absent until the first recorder has run, and absence reads as an empty trail.
  const auto* t = req.ValueAs<std::string>("trail");
  return t == nullptr ? std::string() : *t;
}

// A layer that notes its name and passes the request on. It writes before calling next, so the
// trail lists layers in the order in which they are entered.
hs::Middleware Recorder(std::string name) {
  return [name](hs::AsyncHandler next) -> hs::AsyncHandler {
    return [name, next = std::move(next)](hs::Request& req, hs::Responder r) {
      std::string t = Trail(req);
      // The comma goes in front of the second and later names: "identity" followed by "invoke"
      // becomes "identity,invoke".
      req.SetValue("trail", (t.empty() ? "" : t + ",") + name);
      next(req, std::move(r));
    };
  };
}

// Swaps every layer for a recorder, so a route's answer spells out the chain it went through. The
// frame needs no more than the configuration, as nothing here consults limiters or a clock.
TEST(AdminRouterTest, RouteTableGivesEachRouteItsLayersInOrder) {
  const config::Config cfg = MakeConfig();
  Frame frame;
  frame.config = &cfg;
  LayerSet layers;
  layers.identity = [] { return Recorder("identity"); };
  layers.privilege = [](UserPrivilege i) { return Recorder("privilege:" + std::to_string(i)); };
  layers.invokeLimit = [] { return Recorder("invoke"); };
  layers.rateLimit = [](std::uint64_t w) { return Recorder("rate:" + std::to_string(w)); };
  layers.formFile = [] { return Recorder("formfile"); };
  Handlers handlers;
  // Rows that share a handler name, such as the two getService rows, simply store an equivalent
  // handler twice under one key.
  for (const auto& r : Routes()) {
    std::string name(r.handler);
    handlers[name] = [name](hs::Request& req, hs::Responder rsp) {
      // The answer has the form "layers|handler", so one string comparison checks both the chain
      // and the route's target.
      rsp.Reply().body = Trail(req) + "|" + name;
      rsp.Send();
    };
  }
  hs::Router router(hs::RouterProfile::kRest);
  Init(router, frame, handlers, layers);

  struct Case {
    std::string method, path, want;
  };
  const std::string p = "/serverless/v1";
  // The number after "privilege:" is the privilege's value (0 create, 1 delete, 2 update, 3 query)
  // and the one after "rate:" is the weight from MakeConfig. The two need not be of the same
  // class: /instance/kill asks for the delete privilege but charges the update weight, 13.
  const Case cases[] = {
      {"POST", p + "/functions/f/invocations",
       "identity,privilege:3,invoke,rate:15|invokeFunction"},
      {"POST", p + "/functions", "identity,privilege:0,invoke,rate:11,formfile|createFunction"},
      {"PUT", p + "/functions/f", "identity,privilege:2,invoke,rate:13,formfile|updateFunction"},
      {"GET", p + "/functions/f", "identity,privilege:3,invoke,rate:14|getFunction"},
      {"GET", p + "/functions/f/aliases/a", "identity,privilege:3,invoke,rate:14|getAlias"},
      {"DELETE", p + "/functions/f", "identity,privilege:1,invoke,rate:12|deleteFunction"},
      {"GET", p + "/service", "identity,invoke,rate:14,privilege:3|getService"},
      {"GET", p + "/service/s1", "identity,invoke,rate:14,privilege:3|getService"},
      {"GET", p + "/trigger/list/fn", "identity,privilege:3,invoke,rate:14|getTriggerList"},
      {"GET", p + "/trigger/t1", "identity,privilege:3,invoke,rate:14|getTrigger"},
      {"DELETE", p + "/trigger/list/fn", "identity,privilege:1,invoke,rate:12|deleteTriggerList"},
      {"POST", p + "/layers/update/l", "identity,privilege:2,invoke,rate:13|updateLayer"},
      {"POST", p + "/layers/l/versions", "identity,privilege:0,invoke,rate:11|createLayer"},
      {"POST", p + "/metrics/all/search", "identity,privilege:3,invoke,rate:14|metricsAll"},
      {"POST", p + "/logs/search", "identity,privilege:3,invoke,rate:16|searchLog"},
      {"GET", p + "/instance/query/s/f",
       "identity,privilege:3,invoke,rate:14|queryFunctionInstance"},
      {"DELETE", p + "/instance/i1", "identity,privilege:1,invoke,rate:12|killFunctionInstance"},
      {"POST", p + "/instance/kill",
       "identity,privilege:1,invoke,rate:13|killSignalFunctionInstance"},
  };
  for (const auto& c : cases) {
    Sent s = Dispatch(router, {c.method, c.path});
    EXPECT_EQ(s.status, 200) << c.method << " " << c.path;
    EXPECT_EQ(s.body, c.want) << c.method << " " << c.path;
  }
  // Every row of the table is reachable with its own handler.
  for (const auto& r : Routes()) {
    std::string path = p + std::string(r.group);
    std::string pattern(r.pattern);
    // Turns a pattern into a concrete path by replacing each parameter with x. For
    // "/:urn/aliases/:name" the first pass gives "/x/aliases/:name" and the second "/x/aliases/x".
    // The loop ends because x brings in no new colon.
    for (std::size_t at; (at = pattern.find(':')) != std::string::npos;) {
      std::size_t end = pattern.find('/', at);
      // A parameter in the last segment has no slash after it, so the replacement then runs to the
      // end of the string.
      pattern.replace(at, end == std::string::npos ? std::string::npos : end - at, "x");
    }
    Sent s = Dispatch(router, {std::string(r.method), path + pattern});
    // Checks the part after the bar, so that a row hidden behind a similar pattern, such as
    // /trigger/list/:funcID behind /trigger/:id, would show up here.
    EXPECT_NE(s.body.find("|" + std::string(r.handler)), std::string::npos)
        << r.method << " " << path + pattern << ": " << s.body;
  }
  // No layer before the two open routes; the profile's 404 elsewhere.
  Sent health = Dispatch(router, {"GET", "/healthz"});
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "");
  Sent cli = Dispatch(router, {"GET", p + "/releases/cli/latest"});
  EXPECT_EQ(cli.status, 200);
  EXPECT_EQ(cli.body, R"({"version":"1.2.3"})");
  // The PATCH case has a known path with an unregistered method; under this router profile it
  // answers 404 like an unknown path.
  for (const auto& [m, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", p + "/nothing"}, {"PATCH", p + "/functions"}, {"POST", p + "/login"}}) {
    Sent s = Dispatch(router, {m, path});
    EXPECT_EQ(s.status, 404) << m << " " << path;
    EXPECT_EQ(s.body, "404 page not found") << m << " " << path;
  }
}

// ---- authentication ----

struct Seen {
  // The identity as the handler sees it: four request headers and the app ID value attached to the
  // request.
  std::string tenant, business, product, privilege, appID;
};

// Runs the identity layer directly around an echo handler, without a router or a privilege check.
// That layer never refuses: a request it cannot verify goes on with an empty identity, and each
// case compares what arrives.
TEST(AdminRouterTest, IdentityComesFromTheSignatureAlone) {
  const config::Config cfg = MakeConfig();
  Frame frame;
  frame.config = &cfg;
  frame.nowMillis = [] { return kNow; };
  auto seen = std::make_shared<Seen>();
  hs::AsyncHandler echo = [seen](hs::Request& req, hs::Responder r) {
    // "?" marks a header that is absent, which keeps it apart from one that is present but empty.
    auto h = [&req](std::string_view n) { return std::string(req.Header(n).value_or("?")); };
    const auto* app = req.ValueAs<std::string>(kAppIDKey);
    *seen = {h("X-Tenant-ID"), h("X-Business-ID"), h("X-Product-Id"), h("X-Privilege"),
             app ? *app : "-"};
    r.Send();
  };
  hs::AsyncHandler handler = hs::Chain(echo, {SetRequestHead(frame)});

  const std::string path = "/serverless/v1/functions/f";
  // The last field is the value under kAppIDKey, and it is the business ID b1, not the name "app1"
  // used to sign.
  const Seen app1{"t1", "b1", "p1", "1111", "b1"};
  // For an unverified request the headers are present but blank, the mask is "0000" so that a
  // later privilege check refuses, and no app ID value is set.
  const Seen none{"", "", "", "0000", "-"};
  // Accepted clock difference in milliseconds, five minutes either way. The edge cases below show
  // that exactly 300000 is accepted and 300001 is not.
  const std::int64_t window = 300000;
  struct Case {
    std::string name;
    std::function<void(TestRequest&)> make;
    Seen want;
  };
  // ts is captured by value because the returned function runs later, after this call's parameter
  // is gone.
  auto signedGet = [&](std::int64_t ts) {
    return [ts](TestRequest& t) { SignAs(t, "app1", "secret-1", ts); };
  };
  const std::vector<Case> cases = {
      {"valid", signedGet(kNow), app1},
      {"no header", [](TestRequest&) {}, none},
      {"malformed header",
       [](TestRequest& t) { t.headers.emplace_back("Authorization", "Bearer abc"); }, none},
      {"unknown app", [](TestRequest& t) { SignAs(t, "app9", "secret-1"); }, none},
      {"wrong secret", [](TestRequest& t) { SignAs(t, "app1", "secret-2"); }, none},
      {"app id swapped after signing",
       [](TestRequest& t) {
         SignAs(t, "app1", "secret-1");
         auto& v = t.headers.back().second;
         // Ten is the length of "appid=app1". The new name belongs to a real app, so the case
         // fails on the signature and not on an unknown app.
         v.replace(v.find("appid=app1"), 10, "appid=ro");
       },
       none},
      {"timestamp changed after signing",
       [](TestRequest& t) {
         SignAs(t, "app1", "secret-1");
         auto& v = t.headers.back().second;
         // Replaces the 13 digits with a time one millisecond later. That is still well inside the
         // window, so the mismatch with the signed timestamp is what refuses it.
         v.replace(v.find(std::to_string(kNow)), 13, std::to_string(kNow + 1));
       },
       none},
      {"signature changed",
       [](TestRequest& t) {
         SignAs(t, "app1", "secret-1");
         auto& v = t.headers.back().second;
         // Skips the 11 characters of signature=" to land on the first character of the signature
         // itself.
         auto at = v.find("signature=\"") + 11;
         // Picks whichever of A and B is not there already, so the signature is certain to change.
         v[at] = v[at] == 'A' ? 'B' : 'A';
       },
       none},
      {"jwt is not checked",
       [](TestRequest& t) {
         SignAs(t, "app1", "secret-1");
         auto& v = t.headers.back().second;
         // Overwrites everything after "jwt=", four characters long, to the end of the header. The
         // case still passes, so nothing the check relies on stands there.
         v.replace(v.find("jwt=") + 4, std::string::npos, "anything");
       },
       app1},
      {"at the early edge", signedGet(kNow - window), app1},
      {"past the early edge", signedGet(kNow - window - 1), none},
      {"at the late edge", signedGet(kNow + window), app1},
      {"past the late edge", signedGet(kNow + window + 1), none},
      {"query in any order",
       [](TestRequest& t) {
         t.query = "b=2&a=1";
         SignAs(t, "app1", "secret-1");
         // Signed as b=2&a=1 but sent as a=1&b=2: both sides must bring the parameters into one
         // order before signing.
         t.query = "a=1&b=2";
       },
       app1},
      {"query changed",
       [](TestRequest& t) {
         t.query = "a=1";
         SignAs(t, "app1", "secret-1");
         t.query = "a=2";
       },
       none},
      {"double slash and dot-dot signed clean",
       [](TestRequest& t) {
         // Normalises to /serverless/v1/functions/f. SignAs signs that form while the request
         // keeps the raw path, so the layer has to normalise as well.
         t.path = "/serverless//v1/functions/x/../f";
         SignAs(t, "app1", "secret-1");
       },
       app1},
      {"escaped path signed decoded",
       [](TestRequest& t) {
         // %66 is the letter f, so the signed text is the plain path even though the request
         // carries the escape.
         t.path = "/serverless/v1/functions/%66";
         SignAs(t, "app1", "secret-1");
       },
       app1},
      {"another path",
       [](TestRequest& t) {
         SignAs(t, "app1", "secret-1");
         // The path changes after signing; setting it before would just produce another valid
         // request.
         t.path = "/serverless/v1/functions/g";
       },
       none},
      {"another method",
       [](TestRequest& t) {
         SignAs(t, "app1", "secret-1");
         t.method = "DELETE";
       },
       none},
      {"body tampered",
       [](TestRequest& t) {
         t.method = "POST";
         t.body = R"({"a":1})";
         SignAs(t, "app1", "secret-1");
         t.body = R"({"a":2})";
       },
       none},
      {"multipart signed with its digest",
       [](TestRequest& t) {
         t.method = "POST";
         t.body = "--x\r\n...form...";
         // The headers are assigned before SignAs, since assigning them afterwards would throw
         // away the authorization header it appends.
         t.headers = {{"Content-Type", "multipart/form-data; boundary=x"},
                      {"X-File-Digest", "1024"}};
         // For multipart bodies the signature covers the X-File-Digest text in place of the body,
         // so "1024" is signed here and not the form.
         SignAs(t, "app1", "secret-1", kNow, "1024", true);
       },
       app1},
      {"multipart digest changed",
       [](TestRequest& t) {
         t.method = "POST";
         t.body = "--x\r\n...form...";
         t.headers = {{"Content-Type", "multipart/form-data; boundary=x"},
                      {"X-File-Digest", "1025"}};
         // Signs "1024" while the header says 1025, so the digest header cannot be changed without
         // breaking the signature.
         SignAs(t, "app1", "secret-1", kNow, "1024", true);
       },
       none},
      {"multipart without digest signs empty",
       [](TestRequest& t) {
         t.method = "PUT";
         t.body = "--x\r\n...form...";
         t.headers = {{"Content-Type", "multipart/form-data; boundary=x"}};
         // With no digest header the signed body is the empty text, which is why SignAs takes a
         // flag and not just a string.
         SignAs(t, "app1", "secret-1", kNow, "", true);
       },
       app1},
      {"caller's identity headers replaced",
       [](TestRequest& t) {
         // Mixed spellings on purpose: x-business-id in lower case must be replaced too. The app
         // "ro" has an empty product, so "evil" must give way to an empty value and not survive as
         // a fallback.
         t.headers = {{"X-Tenant-ID", "evil"},
                      {"x-business-id", "evil"},
                      {"X-Product-Id", "evil"},
                      {"X-Privilege", "1111"}};
         SignAs(t, "ro", "secret-ro");
       },
       {"t2", "b2", "", "0001", "b2"}},
      {"caller's identity headers dropped without a signature",
       [](TestRequest& t) {
         t.headers = {{"X-Tenant-ID", "evil"}, {"X-Privilege", "1111"}};
       },
       none},
  };
  for (const auto& c : cases) {
    TestRequest t{"GET", path};
    // make edits a fresh GET request. The fields of seen are then set to "unset", so a chain that
    // never reached the handler would fail the comparison rather than inherit the previous case's
    // result.
    c.make(t);
    *seen = {"unset", "unset", "unset", "unset", "unset"};
    std::vector<hs::HeaderField> fields;
    for (const auto& [k, v] : t.headers) fields.push_back({k, v});
    hs::Request req;
    req.method = t.method;
    req.path = t.path;
    req.query = t.query;
    req.body = t.body;
    req.headers = fields;
    // The handler runs within this call, so seen is filled before the checks below; the response
    // itself does not matter here.
    handler(req, hs::Responder([](hs::Response&&) {}));
    EXPECT_EQ(seen->tenant, c.want.tenant) << c.name;
    EXPECT_EQ(seen->business, c.want.business) << c.name;
    EXPECT_EQ(seen->product, c.want.product) << c.name;
    EXPECT_EQ(seen->privilege, c.want.privilege) << c.name;
    EXPECT_EQ(seen->appID, c.want.appID) << c.name;
  }
}

// ---- privilege, limits and error bodies through the real layers ----

class AdminFrameTest : public ::testing::Test {
 protected:
  // Sets allowances far above what an ordinary test spends, so a refusal in a test comes from the
  // thing it is testing.
  void SetUp() override {
    cfg_ = MakeConfig();
    cfg_.RateLimits.DailyTokenOfTenant = 1000000;
    cfg_.RateLimits.ConcurrentTokenOfTenant = 1000;
    cfg_.RateLimits.TotalConcurrentToken = 1000;
    Build();
  }
  // Makes new limiters and a new router from cfg_ and handlers_. Init copies the handlers and the
  // weights, so a test that changes either must call Build again for the change to count. Each
  // call also starts the counters from zero, and no request may still be pending when it runs.
  void Build(common::concurrency::ElasticExecutor* executor = nullptr) {
    const auto& r = cfg_.RateLimits;
    limiter_ = std::make_unique<ratelimit::limiter>(
        ratelimit::Values{0, 0, r.CreateWeight, r.DeleteWeight, r.UpdateWeight, r.QueryWeight,
                          r.InvokeWeight, r.LogQueryWeight, r.DailyTokenOfTenant,
                          r.ConcurrentTokenOfTenant, r.TotalConcurrentToken},
        timers_);
    invoke_ = std::make_unique<common::ratelimit::InvokeManager>(
        true, clock_, timers_, [] { return common::ratelimit::LimitSettings{}; });
    Frame f;
    f.config = &cfg_;
    f.limiter = limiter_.get();
    f.invokeLimiter = invoke_.get();
    // Null by default: the chain then runs on the calling thread, and Dispatch can return the
    // finished answer.
    f.executor = executor;
    f.nowMillis = [] { return kNow; };
    router_ = std::make_unique<hs::Router>(hs::RouterProfile::kRest);
    // Turns an exception that escapes a handler into an answer, which the throwing case further
    // down depends on.
    router_->Use(Recovery());
    Init(*router_, f, handlers_);
  }
  // Signed GET as app1 unless told otherwise. An empty app name sends the request with no
  // signature at all.
  Sent Get(const std::string& path, const std::string& app = "app1",
           const std::string& secret = "secret-1") {
    TestRequest t{"GET", path};
    if (!app.empty()) SignAs(t, app, secret);
    return Dispatch(*router_, t);
  }

  // Declaration order matters: the timers are built on the clock, and the limiters and the router
  // use both. Destruction runs in reverse, so the router goes before the limiters its layers point
  // to.
  FakeClock clock_;
  TimerService timers_{clock_};
  config::Config cfg_;
  Handlers handlers_;
  std::unique_ptr<ratelimit::limiter> limiter_;
  std::unique_ptr<common::ratelimit::InvokeManager> invoke_;
  std::unique_ptr<hs::Router> router_;
};

// Follows refusals through the real layers and reads the limiter's counters to prove where in the
// chain each one happened.
TEST_F(AdminFrameTest, PrivilegeRefusalsAndTheirBodies) {
  handlers_["getFunction"] = [](hs::Request&, hs::Responder r) {
    r.Reply().body = "{}";
    r.Send();
  };
  handlers_["getService"] = handlers_["getFunction"];
  handlers_["deleteFunction"] = handlers_["getFunction"];
  Build();
  const std::string deny = R"({"code":4135,"message":"user permission deny"})";

  Sent ok = Get("/serverless/v1/functions/f");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{}");

  // Unsigned: refused before the limits charge anything.
  Sent unsigned_ = Get("/serverless/v1/functions/f", "");
  EXPECT_EQ(unsigned_.status, 500);
  EXPECT_EQ(unsigned_.body, deny);
  EXPECT_EQ(unsigned_.contentType, "application/json; charset=utf-8");
  // An unsigned request has an empty tenant, so a charge would have been booked under the empty
  // name.
  EXPECT_EQ(limiter_->Daily(""), 0u);

  // Mask "0001": queries pass, deletes do not.
  EXPECT_EQ(Get("/serverless/v1/functions/f", "ro", "secret-ro").status, 200);
  TestRequest del{"DELETE", "/serverless/v1/functions/f"};
  SignAs(del, "ro", "secret-ro");
  Sent refused = Dispatch(*router_, del);
  EXPECT_EQ(refused.body, deny);
  // One query costs 14. Had the refused DELETE been charged as well, its weight of 12 would have
  // made this 26.
  EXPECT_EQ(limiter_->Daily("t2"), 14u);  // the query only

  // The service group charges first, refuses after, and gives the concurrency back.
  Sent svc = Get("/serverless/v1/service", "noquery", "secret-nq");
  EXPECT_EQ(svc.body, deny);
  EXPECT_EQ(limiter_->Daily("t3"), 14u);
  // Concurrency is held just while a request runs, unlike the daily count above, which keeps the
  // 14 even though the caller was refused.
  EXPECT_EQ(limiter_->Concurrent("t3"), 0u);
  EXPECT_EQ(limiter_->Current(), 0u);

  // A route without its handler yet.
  Sent missing = Get("/serverless/v1/layers");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body, innererr::InternalErrorBody());
}

// Four ways a handler can end: an error answer, an exception, a Responder dropped without sending,
// and a Responder kept for later. In each the concurrent tokens must return to zero, or a tenant
// would slowly lock itself out.
TEST_F(AdminFrameTest, LimitsAreGivenBackHoweverTheHandlerEnds) {
  handlers_["getFunction"] = [](hs::Request&, hs::Responder r) {
    innererr::WriteError(r.Reply(), 4101, "bad <name>");
    r.Send();
  };
  handlers_["getFunctionList"] = [](hs::Request&, hs::Responder) {
    throw std::runtime_error("boom");
  };
  handlers_["getAliases"] = [](hs::Request&, hs::Responder) {};  // drops its Responder
  std::vector<hs::Responder> parked;
  handlers_["getAlias"] = [&parked](hs::Request&, hs::Responder r) {
    parked.push_back(std::move(r));
  };
  Build();

  Sent failed = Get("/serverless/v1/functions/f");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"code":4101,"message":"bad \u003cname\u003e"})");
  // Capturing covers this one request, so the text found in it must come from the exception. The
  // message goes to the log, while the client gets an empty body.
  testing::internal::CaptureStderr();
  Sent thrown = Get("/serverless/v1/functions");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(thrown.status, 500);
  EXPECT_EQ(thrown.body, "");
  EXPECT_NE(err.find("boom"), std::string::npos) << err;
  Sent dropped = Get("/serverless/v1/functions/f/aliases");
  // Nobody called Send; losing the last hold on the Responder is enough to produce an answer.
  EXPECT_EQ(dropped.status, 500);
  EXPECT_EQ(limiter_->Concurrent("t1"), 0u);
  EXPECT_EQ(limiter_->Current(), 0u);
  // Three requests at 14 each make 42. Failed requests still count towards the day.
  EXPECT_EQ(limiter_->Daily("t1"), 3 * 14u);

  // An answer still pending holds its weight until it is sent.
  Sent pending = Get("/serverless/v1/functions/f/aliases/a");
  EXPECT_FALSE(pending.done);
  EXPECT_EQ(limiter_->Concurrent("t1"), 14u);
  // The Responder stays in the vector after sending, so it is the sending that frees the 14 tokens
  // and not the Responder's destruction.
  parked.front().Send();
  EXPECT_EQ(limiter_->Concurrent("t1"), 0u);
}

TEST_F(AdminFrameTest, LimitRefusalsAnswerTheirCodes) {
  handlers_["getFunction"] = [](hs::Request&, hs::Responder r) { r.Send(); };
  // Comes to 14013. A thousand queries at 14 use 14000 and leave 13, one short of another query.
  cfg_.RateLimits.DailyTokenOfTenant = 14 * 1000 + 13;
  Build();
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(Get("/serverless/v1/functions/f").status, 200) << i;
  // The instantaneous limit: 1000 tokens, then none until one is refilled.
  Sent burst = Get("/serverless/v1/functions/f");
  // At this point the daily allowance is too small as well, yet the answer is 4136: the
  // instantaneous limit is asked before the daily one.
  EXPECT_EQ(burst.body,
            R"({"code":4136,"message":"the instantaneous request has reached the limit"})");
  // Moves the fake clock so that the instantaneous limit lets a request through again, which
  // leaves the daily limit to refuse it.
  clock_.Advance(std::chrono::seconds(1));
  // The day's allowance is used up as well now.
  Sent daily = Get("/serverless/v1/functions/f");
  EXPECT_EQ(daily.body, R"({"code":4131,"message":"the request has reached limit today"})");
}

// Shows that a chain moved to another thread does not read the caller's request, whose storage may
// be gone by then.
TEST_F(AdminFrameTest, ChainsRunOnTheExecutorWithTheirOwnCopyOfTheRequest) {
  common::concurrency::ElasticExecutor executor;
  // ran and seen are written by the worker before it sends, and read here after the wait on mu;
  // that handover through the callback's lock is what makes them readable without a lock of their
  // own.
  std::thread::id ran;
  std::mutex mu;
  std::condition_variable cv;
  bool answered = false;
  std::string seen;
  handlers_["getAlias"] = [&](hs::Request& req, hs::Responder r) {
    ran = std::this_thread::get_id();
    // Gathers a value from each source that has to survive the move: path parameters, a header set
    // by the identity layer, and the query.
    seen = std::string(req.Param("urn")) + "/" + std::string(req.Param("name")) + "/" +
           std::string(req.Header("X-Tenant-ID").value_or("")) + "/" +
           req.QueryValue("q").value_or("");
    r.Send();
  };
  Build(&executor);
  TestRequest t{"GET", "/serverless/v1/functions/fn/aliases/al", "q=v"};
  SignAs(t, "app1", "secret-1");
  {
    std::string target = t.path + "?" + t.query;
    std::vector<hs::HeaderField> fields;
    for (const auto& [k, v] : t.headers) fields.push_back({k, v});
    // On the heap so that the test can end the request's life at a chosen moment, right after
    // Dispatch returns.
    auto req = std::make_unique<hs::Request>();
    req->method = t.method;
    req->target = target;
    req->path = t.path;
    req->query = t.query;
    req->headers = fields;
    router_->Dispatch(*req, hs::Responder([&](hs::Response&&) {
      std::lock_guard lock(mu);
      answered = true;
      // Notifies while holding the lock, so the waiting test cannot move on until this callback is
      // done with mu and cv.
      cv.notify_all();
    }));
    // The request and its texts go away before the chain may have run.
    req.reset();
    t = {};
    // Overwrites the old text in place with the same number of characters, so a chain still
    // looking at it would read z's and fail the comparison instead of passing by luck.
    target.assign(target.size(), 'z');
  }
  std::unique_lock lock(mu);
  // The predicate covers an answer that arrived before the wait began; the ten seconds only bound
  // a failing run.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return answered; }));
  EXPECT_NE(ran, std::this_thread::get_id());
  EXPECT_EQ(seen, "fn/al/t1/v");
  lock.unlock();
  // The executor is declared first and so would be destroyed last, after the mutex and the other
  // locals its work refers to. Stopping it here ends that work while they still exist.
  executor.Stop();
}

}  // namespace
}  // namespace taskweave::admin::router
