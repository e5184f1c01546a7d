// Invocations through the running admin to a fake frontend: the URN each caller's call is
// addressed by, the event body as forwarded, and the frontend's answers as the caller sees them.
#include "pkg/admin/function/invoke.h"

#include <gtest/gtest.h>

#include "pkg/admin/function/admin_under_test.h"
#include "pkg/admin/service/accessor/accessor.h"
#include "pkg/common/httpclient/httpclient.h"
#include "test/support/adminbackends/adminbackends.h"

namespace taskweave::admin::function {
namespace {

namespace backends = test::support::adminbackends;

// Puts a fake frontend behind the process-wide frontend client and runs the admin against it.
// Members are destroyed in reverse order, so the admin goes before the frontend it calls.
class InvokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fe = backends::Backend::Start();
    ASSERT_TRUE(fe) << fe.error().Text();
    frontend = std::move(*fe);
    common::httpclient::Config hc;
    // SetForTest hands back the client it replaces, which is kept so that TearDown can restore it
    // for later tests.
    previous = service::accessor::SetForTest(std::make_shared<service::accessor::functionAccessor>(
        common::httpclient::New(hc), frontend->URL() + backends::kFrontendBase));
    ASSERT_TRUE(admin.Up());
  }
  void TearDown() override { service::accessor::SetForTest(previous); }

  // Answers every invocation of the function URN with the reply.
  void Answer(const std::string& urn, backends::Reply reply) {
    // The reply is bound to the exact path, so an invocation addressed by another URN does not get
    // it.
    frontend->SetReply("POST",
                       std::string(backends::kFrontendBase) + "/functions/" + urn + "/invocations",
                       std::move(reply));
  }

  std::unique_ptr<backends::Backend> frontend;
  std::shared_ptr<service::accessor::Interface> previous;
  AdminUnderTest admin;
};

const std::string kInvoke = "/serverless/v1/functions/N/invocations";

// Caller "a" maps to the tenant part "T" and caller "p" to "T@P". The qualifier is checked after
// query decoding: "%24latest" arrives as "$latest" and passes, while "1%2Fx" arrives with a slash
// and is refused.
TEST_F(InvokeTest, CallsAreAddressedByTheCallersFunctionURN) {
  struct Case {
    std::string app, name, query;
    int status;                // the admin's answer
    std::string frontendPath;  // empty: the frontend is not called
  };
  const std::string base = std::string(backends::kFrontendBase) + "/functions/";
  const Case cases[] = {
      {"a", "N", "", 200, base + "zd:cn:B:T:function:N/invocations"},
      {"p", "N", "", 200, base + "zd:cn:B:T@P:function:N/invocations"},
      {"p", "N", "qualifier=v1", 200, base + "zd:cn:B:T@P:function:N:v1/invocations"},
      {"a", "N", "qualifier=%24latest", 200, base + "zd:cn:B:T:function:N:$latest/invocations"},
      // A name or qualifier that would change the URN's parts or the URL is refused.
      {"a", "x:y", "", 400, ""},
      {"a", "N", "qualifier=Up", 400, ""},
      {"a", "N", "qualifier=" + std::string(33, 'a'), 400, ""},
      {"a", "N", "qualifier=1%2Fx", 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.app + " " + c.name + " " + c.query);
    // Drops what the previous case recorded, so the request count below belongs to this case
    // alone.
    frontend->Clear();
    // For a refused call the script sits on "-", a path no invocation uses; the proof that nothing
    // was forwarded is the empty request list below.
    frontend->SetScript("POST", c.frontendPath.empty() ? "-" : c.frontendPath,
                        [](const backends::Seen&) {
                          return backends::Reply{200, "{}", {}};
                        });
    auto r =
        admin.Send(c.app, "POST", "/serverless/v1/functions/" + c.name + "/invocations", c.query);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, c.status) << r->body;
    auto seen = frontend->Requests();
    if (c.frontendPath.empty()) {
      EXPECT_TRUE(seen.empty());
      // The coded error body goes with the 400 status, and the message is the same whether the
      // name or the qualifier was refused.
      EXPECT_EQ(r->body, R"({"code":130400,"message":"Function URN/name is error!"})");
    } else {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].path, c.frontendPath);
      EXPECT_EQ(seen[0].Header("X-Tenant-Id"), "");  // the tenant is named in the URN only
    }
  }
}

TEST_F(InvokeTest, EventBodiesAndHeadersAsForwarded) {
  Answer("zd:cn:B:T:function:N", {200, "{}", {}});
  struct Case {
    std::string body;
    int status;
    std::string forwarded;  // empty: not forwarded
  };
  const Case cases[] = {
      {"", 200, "{}"},
      {"null", 200, "null"},
      {"{ \"a\" : \"x&y<z>\",\n \"n\": [1, 2] }", 200,
       R"({"a":"x\u0026y\u003cz\u003e","n":[1,2]})"},
      {"[1,2]", 500, ""},
      {"\"text\"", 500, ""},
      {"{\"a\":", 500, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    frontend->Clear();
    // The caller asks for log type "None" on purpose, to show below that "Tail" is forwarded
    // regardless.
    auto r = admin.Send("a", "POST", kInvoke, "", c.body,
                        {{"X-Log-Type", "None"}, {"X-Node-Label", "zone-a"}});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, c.status);
    auto seen = frontend->Requests();
    if (c.forwarded.empty()) {
      EXPECT_TRUE(seen.empty());
      // A refused event is answered with status 500 and its own code, unlike a refused name, which
      // gets 400.
      EXPECT_EQ(r->body, R"({"code":4046,"message":"the json format in the event is incorrect"})");
      continue;
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, c.forwarded);
    EXPECT_EQ(seen[0].Header("X-Log-Type"), "Tail");
    EXPECT_EQ(seen[0].Header("X-Node-Label"), "zone-a");
    EXPECT_EQ(seen[0].Header("X-Trace-Id"), "trace-1");
    // Presence is checked apart from the value, since comparing with an empty string would not
    // tell a header sent empty from one left out.
    ASSERT_TRUE(seen[0].headers.count("X-State-Key"));  // sent empty
    EXPECT_EQ(seen[0].Header("X-State-Key"), "");
  }
}

// A success keeps its bytes if they are JSON, down to the space in {"r": 1}, and is quoted as a
// JSON string otherwise. A failure depends on its code: 4001 keeps code and message, 200500 keeps
// the code but loses the message.
TEST_F(InvokeTest, FrontendAnswersAsTheCallerSeesThem) {
  struct Case {
    std::string name;
    backends::Reply reply;
    int status;
    std::string body, contentType, logResult;
  };
  // The answer for failures that carry no usable code: the HTML page sent with 502 and the object
  // without a "code" member both end as this body with status 500.
  const std::string masked = R"({"code":130500,"message":"internal system error"})";
  const Case cases[] = {
      {"json",
       {200, R"({"r": 1})", {{"X-Log-Result", "bG9n"}}},
       200,
       R"({"r": 1})",
       "application/json",
       "bG9n"},
      {"text",
       {200, "hello \"you\"", {}},
       200,
       R"("hello \"you\"")",
       "application/json; charset=utf-8",
       ""},
      {"empty", {200, "", {}}, 200, R"("")", "application/json; charset=utf-8", ""},
      {"coded kept",
       {500, R"({"code":4001,"message":"bad event"})", {}},
       500,
       R"({"code":4001,"message":"bad event"})",
       "application/json; charset=utf-8",
       ""},
      {"coded masked",
       {500, R"({"code":200500,"message":"inner detail"})", {}},
       500,
       R"({"code":200500,"message":"internal system error"})",
       "application/json; charset=utf-8",
       ""},
      {"not coded",
       {502, "<html>bad gateway</html>", {}},
       500,
       masked,
       "application/json; charset=utf-8",
       ""},
      {"code zero",
       {500, R"({"message":"no code"})", {}},
       500,
       masked,
       "application/json; charset=utf-8",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the reply of the previous case on the same path. The recorded requests are not
    // looked at here, so they need no clearing.
    Answer("zd:cn:B:T:function:N", c.reply);
    auto r = admin.Send("a", "POST", kInvoke, "", "{}");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->Header("Content-Type").value_or(""), c.contentType);
    // An empty expectation stands for a missing header, as the handler sets X-Log-Result only for
    // a log result that is not empty.
    EXPECT_EQ(r->Header("X-Log-Result").value_or(""), c.logResult);
  }
}

// The two failures differ in the body: without a client the handler sends a bare 500, while a
// failed transport goes through the error mapping and yields a coded message.
TEST_F(InvokeTest, WithoutFrontendClientOrFrontendTheCallFails) {
  // The admin is already up, so this works because the handler asks the services for the client on
  // each call. The fixture still holds the original client for TearDown.
  service::accessor::SetForTest(nullptr);
  auto r = admin.Send("a", "POST", kInvoke, "", "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "");

  // A frontend that is gone: the transport failure is the admin's 130500.
  common::httpclient::Config hc;
  // The URL is copied first, because the backend that supplies it is destroyed on the next line.
  const std::string url = frontend->URL();
  frontend.reset();
  service::accessor::SetForTest(std::make_shared<service::accessor::functionAccessor>(
      common::httpclient::New(hc), url + backends::kFrontendBase));
  r = admin.Send("a", "POST", kInvoke, "", "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, R"({"code":130500,"message":"internal system error"})");
}

}  // namespace
}  // namespace taskweave::admin::function
