#include "pkg/common/httpserver/http.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/common/httpserver/router.h"

namespace taskweave::common::httpserver {
namespace {

TEST(Request, QueryValueAndHeaders) {
  HeaderField fields[] = {{"Content-Type", "application/json"}, {"X-Trace", "a"}, {"x-trace", "b"}};
  Request r;
  r.query = "name=f%20one&flag&plus=a+b&bad=%zz&name=second&e=";
  r.headers = fields;
  struct Case {
    const char* key;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"name", "f one"}, {"flag", ""}, {"plus", "a b"},
      {"bad", "%zz"},    {"e", ""},    {"missing", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(r.QueryValue(c.key), c.want) << c.key;
  }
  EXPECT_EQ(r.Header("content-type"), "application/json");
  EXPECT_EQ(r.Header("X-TRACE"), "a");
  EXPECT_EQ(r.Header("Accept"), std::nullopt);

  Response resp;
  resp.AddHeader("X-A", "1");
  resp.AddHeader("x-a", "2");
  resp.SetHeader("X-a", "3");
  ASSERT_EQ(resp.headers.size(), 1u);
  EXPECT_EQ(resp.Header("x-A"), "3");
}

TEST(Responder, SendsOnceAndAnswers500WhenDropped) {
  std::vector<int> sent;
  {
    Responder r([&](Response&& resp) { sent.push_back(resp.status); });
    Response ok;
    ok.status = 204;
    r.Send(std::move(ok));
    r.Send(Response{});  // ignored
    EXPECT_TRUE(r.Sent());
  }
  {
    Responder dropped([&](Response&& resp) { sent.push_back(resp.status); });
  }
  EXPECT_EQ(sent, (std::vector<int>{204, 500}));
}

TEST(Router, DispatchOnMethodAndPath) {
  Router router;
  auto tag = [](std::string t) { return [t](const Request&, Response& resp) { resp.body = t; }; };
  router.Handle("GET", "/healthz", tag("health"));
  router.Handle("POST", "/healthz", tag("health-post"));
  router.HandlePrefix("GET", "/api/", tag("api"));
  router.HandlePrefix("GET", "/api/v1/functions/", tag("functions"));
  router.HandlePrefix("DELETE", "/api/v1/", tag("delete-v1"));

  struct Case {
    const char* method;
    const char* path;
    int status;
    std::string body;
    std::string allow;
  };
  const Case cases[] = {
      {"GET", "/healthz", 200, "health", ""},
      {"POST", "/healthz", 200, "health-post", ""},
      {"PUT", "/healthz", 405, "", "GET, POST"},
      {"GET", "/healthz/x", 404, "404 page not found\n", ""},
      {"GET", "/api/v1/functions/f1", 200, "functions", ""},
      {"GET", "/api/v2/x", 200, "api", ""},
      {"GET", "/api/v1/x", 405, "", "DELETE"},  // the longest prefix decides
      {"DELETE", "/api/v1/x", 200, "delete-v1", ""},
      {"DELETE", "/api/v2/x", 405, "", "GET"},
      {"GET", "/ap", 404, "404 page not found\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Request req;
    req.method = c.method;
    req.path = c.path;
    Response got;
    router.Dispatch(req, Responder([&](Response&& r) { got = std::move(r); }));
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.Header("Allow").value_or(""), c.allow);
  }
}

}  // namespace
}  // namespace taskweave::common::httpserver
