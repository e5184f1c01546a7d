// The trigger registry, the signed-request check, trace ids, the event and the rewritten
// invocation request.
#include "pkg/frontend-invoke/httptrigger/httptrigger.h"

#include <gtest/gtest.h>

#include "pkg/common/crypto/cipher.h"
#include "pkg/common/etcd3/watch.h"
#include "pkg/common/httpserver/http.h"
#include "test/support/logging/log_capture.h"

namespace taskweave::frontend_invoke::httptrigger {
namespace {

namespace etcd3 = common::etcd3;
namespace httpserver = common::httpserver;

// Ends in "/", so appending an id gives a key of 14 parts, and the bare string gives 14 parts with
// an empty last one.
const std::string kBase = std::string(kTriggerPrefix) + "vqk/tenant/t1/function/hello/version/1/";

// Builds a record whose URL is derived from app and resource unless one is given. "triggerId" is
// always "x", which shows that the registry takes the id from the key and not from the record.
// "sealed" is a marker that the log test searches for.
std::string Record(std::string_view method, std::string_view resource, std::string_view url = "",
                   std::string_view app = "app1") {
  std::string u = url.empty()
                      ? "http://fe:8888/service/" + std::string(app) + "/" + std::string(resource)
                      : std::string(url);
  return R"({"triggerId":"x","httpMethod":")" + std::string(method) +
         R"(","funcId":"zd:cn:vqk:t1:function:hello:1","resourceId":")" + std::string(resource) +
         R"(","triggerUrl":")" + u + R"(","appSecret":"sealed"})";
}

etcd3::Event Put(std::string id, std::string value) {
  etcd3::Event ev;
  ev.Type = etcd3::Event::PUT;
  ev.Key = kBase + id;
  ev.Value = std::move(value);
  return ev;
}
// Carries no value, as a delete is resolved from the key alone.
etcd3::Event Del(std::string id) {
  etcd3::Event ev;
  ev.Type = etcd3::Event::DELETE;
  ev.Key = kBase + id;
  return ev;
}

// Covers the key filter first and then filing, including records that must be refused without
// leaving a trace in the registry.
TEST(Triggers, KeysAndFiling) {
  struct KeyCase {
    std::string key;
    bool want;
  } keys[] = {
      {kBase + "tr1", true},
      {kBase, false},  // no trigger id
      {kBase + "tr1/more", false},
      {"/zd/triggers/triggerType/CRON/business/vqk/tenant/t1/function/hello/version/1/tr1", false},
  };
  for (const KeyCase& c : keys) EXPECT_EQ(IsHTTPTrigger(c.key), c.want) << c.key;

  TriggerInfoMgr m;
  struct FileCase {
    std::string name, value, wantError;
  } files[] = {
      {"no scheme", Record("GET", "r", "fe:8888/service/app1/r"), "invalid appID in URL"},
      {"too short", Record("GET", "r", "http://fe:8888/service"), "invalid appID in URL"},
      {"not json", "{", ""},
      {"good", Record("GET", "r"), ""},
  };
  for (const FileCase& c : files) {
    Status st = m.ProcessTriggerEvent(Put("t-" + c.name, c.value));
    // The error text here comes from the JSON reader, so just the failure is checked, not its
    // wording.
    if (c.name == "not json") {
      EXPECT_FALSE(st) << c.name;
    } else if (c.wantError.empty()) {
      EXPECT_TRUE(st) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Text(), c.wantError) << c.name;
    }
  }
  // One of the four records was valid, so the three failures must have filed nothing.
  EXPECT_EQ(m.Size(), 1u);
  auto unknown = m.ProcessTriggerEvent(Del("never-seen"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "triggerID doesn't exist when deleting");
  EXPECT_EQ(m.Size(), 1u);
  // SYNCED has no case of its own in the switch, so it takes the default branch, which succeeds
  // without changing the maps.
  etcd3::Event synced;
  synced.Type = etcd3::Event::SYNCED;
  EXPECT_TRUE(m.ProcessTriggerEvent(synced));
  ASSERT_TRUE(m.ProcessTriggerEvent(Del("t-good")));
  EXPECT_EQ(m.Size(), 0u);
}

// Files a set of overlapping routes and then looks up exact keys, prefixes and near misses against
// it.
TEST(Triggers, Lookup) {
  TriggerInfoMgr m;
  ASSERT_TRUE(m.ProcessTriggerEvent(Put("t1", Record("GET/POST", "Orders"))));
  ASSERT_TRUE(m.ProcessTriggerEvent(Put("t2", Record("GET", "a"))));
  ASSERT_TRUE(m.ProcessTriggerEvent(Put("t3", Record("GET", "a/b"))));
  ASSERT_TRUE(m.ProcessTriggerEvent(Put("t4", Record("DELETE", "x"))));
  // Accepted although the resource is empty: the URL ends in "/service/app1/", which still splits
  // into four parts. The route is "app1/", and the prefix search must not fall back to it.
  ASSERT_TRUE(m.ProcessTriggerEvent(Put("t5", Record("GET", ""))));
  // Goes in as "app1/straße/ärger". The query "STRASSE" folds to "strasse" and misses, because ß
  // is not treated as "ss".
  ASSERT_TRUE(m.ProcessTriggerEvent(Put("t6", Record("PUT", "Straße/ÄRGER"))));
  struct Case {
    std::string method, app, resource;
    std::string wantResource;  // "" for none
  } cases[] = {
      {"POST", "app1", "orders", "Orders"},    // exact, case-insensitive resource
      {"DELETE", "app1", "orders", ""},        // exact, method not named
      {"GET", "app1", "orders/42", "Orders"},  // prefix
      {"DELETE", "app1", "orders/42", ""},     // prefix, method not named
      {"GET", "app1", "a/b/c", "a/b"},         // longest prefix
      {"GET", "app1", "a/z", "a"},
      {"GET", "APP1", "orders", ""},   // app ids are case-sensitive
      {"GET", "app1", "x/1", ""},      // prefix with another method
      {"GET", "app1", "nothing", ""},  // the empty resource is never reached
      {"PUT", "app1", LowerResourceID("STRASSE"), ""},
      {"PUT", "app1", LowerResourceID("Straße/Ärger"), "Straße/ÄRGER"},
  };
  for (const Case& c : cases) {
    // GetTriggerInfo doesn't fold case itself, so the table holds resources that are already
    // lower-case or passed through LowerResourceID.
    auto t = m.GetTriggerInfo(c.method, c.app, c.resource);
    if (c.wantResource.empty()) {
      EXPECT_EQ(t, nullptr) << c.method << " " << c.resource;
    } else {
      ASSERT_NE(t, nullptr) << c.method << " " << c.resource;
      EXPECT_EQ(t->ResourceID, c.wantResource);
    }
  }
  // A PUT that moves a trigger takes it off its old route.
  ASSERT_TRUE(m.ProcessTriggerEvent(Put("t1", Record("GET", "Moved"))));
  // The moved record still names GET, so a null here means the old route is gone and not that the
  // method was refused.
  EXPECT_EQ(m.GetTriggerInfo("GET", "app1", "orders"), nullptr);
  EXPECT_NE(m.GetTriggerInfo("GET", "app1", "moved"), nullptr);
}

TEST(Triggers, SecretNeverLogged) {
  test::support::logging::LogCapture logs;
  TriggerInfoMgr m;
  ASSERT_TRUE(m.ProcessTriggerEvent(Put("t1", Record("GET", "r"))));
  EXPECT_EQ(logs.Count("sealed"), 0) << logs.Text();
  // Proves that the line printing the record was captured; without it, a count of zero for the
  // secret would say nothing.
  EXPECT_EQ(logs.Count("put key app1/r"), 1);
}

// A signed request as the tests send it.
struct Signed {
  httpserver::Request req;
  std::vector<httpserver::HeaderField> headers;
  // The default path holds ".." and a double slash, while the signature below was made over
  // "/service/app1/orders/42". The accepted cases therefore also prove that the path is normalized
  // before signing.
  explicit Signed(std::string auth, std::string_view method = "POST",
                  std::string_view path = "/service/app1/orders/../orders//42",
                  std::string_view query = "a=1&b=2", std::string_view body = R"({"x":1})")
      : auth_(std::move(auth)) {
    req.method = method;
    req.path = path;
    req.query = query;
    req.body = body;
    // An empty string means no Authorization header at all, which the "no header" case depends on.
    // It reads auth_ because the parameter has already been moved from.
    if (!auth_.empty()) headers.push_back({"Authorization", auth_});
    req.headers = headers;
  }

 private:
  std::string auth_;
};

// Made with: printf '%s' 'POST&/service/app1/orders/42&a=1&b=2&{"x":1}&appid=app1&
// timestamp=1700000000000' | openssl dgst -sha256 -hmac 's3cret-key' -binary | base64
constexpr std::string_view kPostSignature = "\"9axInR673XoxQTSYs4vIPV3vG1TXu4kezRBm+z0JQpM=\"";
// Made with: printf '%s' 'GET&/service/app1/orders&&&appid=app1&timestamp=1700000000000' | ...
constexpr std::string_view kGetSignature = "\"KNvUpn3bMS9i3nMxKVNKIkyQ/PnFc356/cZXeb9ZXa8=\"";
// The same number is written into the signed texts above and the headers below; changing it means
// making both signatures again.
constexpr int64_t kStamp = 1700000000000;
// Used both to seal the secret and, through AuthOptions, to open it, so the test doesn't depend on
// the work key of the process.
constexpr std::string_view kWorkKey =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

TEST(Triggers, CheckAuthTable) {
  TriggerInfo t;
  t.AuthFlag = true;
  t.AuthAlgorithm = "HMAC-SHA256";
  t.AppID = "app1";
  auto sealed = common::crypto::Encrypt("s3cret-key", kWorkKey);
  ASSERT_TRUE(sealed);
  t.AppSecret = *sealed;
  const std::string good =
      "HMAC-SHA256 appid=app1, timestamp=1700000000000, signature=" + std::string(kPostSignature);
  // The clock is fixed one second after the stamp with a window of five minutes, so the outcome
  // doesn't depend on when the test runs.
  AuthOptions at{kStamp + 1000, 5, std::string(kWorkKey)};

  // The failing cases follow the order of the checks in CheckHMAC, and each header is good up to
  // the point it tests; that is why "signature=x" suffices in the early ones. "stale" and "from
  // the future" are off by exactly 300000 ms, the full window, and pin down that the limit itself
  // is refused. "wrong work key" uses a stamp inside the window, since the secret is opened after
  // the time check.
  struct Case {
    std::string name, header;
    std::string want;  // "" for accepted
    AuthOptions options;
  } cases[] = {
      {"good", good, "", at},
      {"blanks ignored",
       "HMAC-SHA256 appid = app1 ,timestamp= 1700000000000,  signature=" +
           std::string(kPostSignature),
       "", at},
      {"no header", "", "authorization header not exist", at},
      {"no blank", "HMAC-SHA256", "authorization header is invalid", at},
      {"other algorithm", "HMAC-SHA1 appid=app1",
       "authorization algorithm mismatched with trigger's", at},
      {"two params", "HMAC-SHA256 appid=app1,timestamp=1",
       "hmacSha256 authorization param num is invalid", at},
      {"no equals", "HMAC-SHA256 appid,timestamp=1,signature=x",
       "hmacSha256 authorization param format isn't key=value", at},
      {"order", "HMAC-SHA256 timestamp=1700000000000,appid=app1,signature=x",
       "key in the request authorization header is invalid", at},
      {"other app", "HMAC-SHA256 appid=app2,timestamp=1700000000000,signature=x",
       "appid in the authorization header not same with trigger's appid", at},
      {"bad stamp", "HMAC-SHA256 appid=app1,timestamp=17e11,signature=x",
       "value of timestamp in the request authorization header is invalid", at},
      {"stale", good, "the request is timeout", {kStamp + 5 * 60000, 5, std::string(kWorkKey)}},
      {"from the future",
       good,
       "the request is timeout",
       {kStamp - 5 * 60000, 5, std::string(kWorkKey)}},
      {"no window configured", good, "the request is timeout", {kStamp, 0, std::string(kWorkKey)}},
      {"wrong work key", good, "appSecret decrypt failed", {kStamp, 5, std::string(64, 'f')}},
      {"wrong signature",
       "HMAC-SHA256 appid=app1,timestamp=1700000000000,signature=" + std::string(kGetSignature),
       "signature in the request header mismatched with it created by hmacSha256", at},
      {"signature without quotes",
       "HMAC-SHA256 appid=app1,timestamp=1700000000000,signature=" +
           std::string(kPostSignature.substr(1, kPostSignature.size() - 2)),
       "signature in the request header mismatched with it created by hmacSha256", at},
  };
  // Started before the loop so that the failure lines of all the cases are captured for the
  // secrecy checks below.
  test::support::logging::LogCapture logs;
  for (const Case& c : cases) {
    Signed s(c.header);
    Status st = CheckAuth(s.req, t, c.options);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Text(), c.want) << c.name;
    }
  }
  // No line shows the secret or the signature the frontend expected.
  EXPECT_EQ(logs.Count("s3cret"), 0);
  // Starts at 1 to skip the opening quote. Twenty characters are enough to catch a truncated
  // signature too. This is the one sent in the "wrong signature" case; the next line looks for the
  // one expected there.
  EXPECT_EQ(logs.Count(kGetSignature.substr(1, 20)), 0);
  EXPECT_EQ(logs.Count(kPostSignature.substr(1, 20)), 0);

  // A GET without query or body signs empty parts.
  Signed get(
      "HMAC-SHA256 appid=app1,timestamp=1700000000000,signature=" + std::string(kGetSignature),
      "GET", "/service/app1/orders", "", "");
  EXPECT_TRUE(CheckAuth(get.req, t, at));
  t.AuthAlgorithm = "hmac-sha256";
  // The trigger's algorithm is compared with exact case, so the lower-case name fails although the
  // request's signature is still valid.
  EXPECT_EQ(CheckAuth(get.req, t, at).error().Text(), "unsupported algorithm");
  // Without authFlag anything passes.
  t.AuthFlag = false;
  // "garbage" has no blank and would be refused as an invalid header, so acceptance shows that the
  // header isn't looked at.
  Signed wrong("garbage");
  EXPECT_TRUE(CheckAuth(wrong.req, t, at));
}

// Follows one request through trace id, event and rewrite, in the order the steps need: the event
// is built while the original headers are still there.
TEST(Triggers, TraceEventAndRewrite) {
  httpserver::Request req;
  std::string longID(200, 'r');
  std::vector<httpserver::HeaderField> headers = {
      {"x-request-id", longID}, {"content-type", "text/plain"}, {"X-STATE-KEY", "k1"},
      {"priority", "3"},        {"x-custom-thing", "first"},    {"X-Custom-Thing", "second"},
  };
  req.method = "PUT";
  req.path = "/service/app1/Orders/42";
  req.query = "q=a%20b&z";
  req.body = "line\n\xff";
  req.headers = headers;
  EXPECT_EQ(GetTraceID(req), std::string(128, 'r'));
  httpserver::Request bare;
  const std::string a = GetTraceID(bare), b = GetTraceID(bare);
  ASSERT_EQ(a.size(), 36u);
  // In the 8-4-4-4-12 layout of a UUID, index 14 is the first digit of the third group, which
  // holds the version.
  EXPECT_EQ(a[14], '1');  // version 1
  EXPECT_NE(a, b);

  auto event = MakeReqForRuntimeEvent(req, "Orders/42");
  ASSERT_TRUE(event);
  // Headers appear sorted by canonical name because they pass through a std::map, and "second"
  // replaces "first" for the repeated name. The request id is complete here: the cut to 128
  // applies to the trace id, not to the event.
  EXPECT_EQ(*event,
            R"({"path":"Orders/42","httpMethod":"PUT","queryStringParameters":"q=a%20b\u0026z",)"
            R"("body":"line\n\ufffd","headers":{"Content-Type":"text/plain","Priority":"3",)"
            R"("X-Custom-Thing":"second","X-Request-Id":")" +
                longID + R"(","X-State-Key":"k1"}})");

  MakePostReqToFrontend(req, *event, "trace-9", "");
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.body, *event);
  EXPECT_EQ(req.Header("content-type").value_or(""), "application/json");
  EXPECT_EQ(req.Header("x-trace-id").value_or(""), "trace-9");
  // The fallback "?" tells a missing header from an empty one: the label must be present even when
  // it is empty.
  EXPECT_EQ(req.Header("x-node-label").value_or("?"), "");
  EXPECT_EQ(req.Header("x-event-source-id").value_or(""), "accessservice");
  EXPECT_EQ(req.Header("x-trigger-flag").value_or(""), "trigger");
  // Sent as "X-STATE-KEY" and kept under the lower-case name, so the lookup ignores case.
  EXPECT_EQ(req.Header("x-state-key").value_or(""), "k1");
  EXPECT_EQ(req.Header("priority").value_or(""), "3");
  // Headers of the original request that aren't carried over must be gone; the function still sees
  // them inside the event body.
  EXPECT_FALSE(req.Header("x-request-id"));
  EXPECT_FALSE(req.Header("x-custom-thing"));
}

}  // namespace
}  // namespace taskweave::frontend_invoke::httptrigger
