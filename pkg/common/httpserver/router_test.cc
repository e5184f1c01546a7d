/*
 * Checks route matching, the router's own answers and middleware order by calling Dispatch
 * directly, with no server or socket. The table tests register one shared set of routes under a
 * given profile, then send requests through Call and compare status, body, Location and Allow in
 * Check. So a difference between those tables comes from the profile, not from the routes. The
 * later tests build their own routes and record side effects, in a trace or a held responder, to
 * pin down when middleware runs. The last one exercises path cleaning alone.
 */
#include "pkg/common/httpserver/router.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace taskweave::common::httpserver {
namespace {

// One request and its expected answer. Leaving location or allow empty is itself an assertion:
// Check then fails if the router sends that header with a value.
struct Case {
  const char* method;
  const char* target;  // path and query
  int status;
  std::string body;
  std::string location = {};
  std::string allow = {};
};

// Splits the target at the first '?': "/healthz?x=1" gives path "/healthz" and query "x=1".
// Without a '?', substr(0, npos) keeps the whole target as the path. The host "h" is what shows up
// in absolute redirect URLs.
Response Call(const Router& router, std::string_view method, std::string_view target,
              std::string_view host = "h") {
  Request req;
  req.method = method;
  req.target = target;
  std::size_t q = target.find('?');
  req.path = target.substr(0, q);
  if (q != std::string_view::npos) req.query = target.substr(q + 1);
  req.host = host;
  Response got;
  // No real answer has status -1, so a dispatch that never responds fails the status check instead
  // of passing as the default 200.
  got.status = -1;
  // The callback writes to a local, so Call suits only handlers that answer before Dispatch
  // returns.
  router.Dispatch(req, Responder([&](Response&& r) { got = std::move(r); }));
  return got;
}

void Check(const Router& router, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Response r = Call(router, c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // A missing header and an empty one compare alike here, since both become "".
    EXPECT_EQ(r.Header("Location").value_or(""), c.location);
    EXPECT_EQ(r.Header("Allow").value_or(""), c.allow);
  }
}

// The same routes under every profile; each handler answers with a tag and its variables.
void AddRoutes(Router& router) {
  // The tag is captured by value because the returned handler outlives this call's parameter.
  auto tag = [](std::string t) {
    return [t](Request& req, Response& resp) {
      resp.body = t;
      for (const PathParam& p : req.Params()) {
        resp.body += " " + std::string(p.name) + "=" + std::string(p.value);
      }
    };
  };
  router.Handle("GET", "/healthz", tag("health"));
  router.Handle("POST", "/healthz", tag("health-post"));
  router.Handle("GET", "/users/{id}", tag("user"));
  // Registered after "/users/{id}", so answering "me" shows that the literal wins by kind of
  // segment and not by registration order.
  router.Handle("GET", "/users/me", tag("me"));
  // Mixes both parameter spellings in one pattern and shares its first parameter's position with
  // "/users/{id}".
  router.Handle("GET", "/users/:id/posts/{post}", tag("post"));
  router.Handle("GET", "/files/{path:*}", tag("files"));
  router.Handle("GET", "/static/*rest", tag("static"));
  router.Handle("PUT", "/items/:id", tag("item"));
  router.Handle("", "/any",
                [](Request& req, Response& resp) { resp.body = "any " + std::string(req.method); });
  // Exists only with the trailing slash, so a request for "/dir" shows whether a profile redirects
  // or answers 404.
  router.Handle("GET", "/dir/", tag("dir"));
  router.Handle("GET", "/Mixed/Case", tag("mixed"));
}

TEST(Router, ParametersCatchAllAndPrecedence) {
  Router router;
  AddRoutes(router);
  // "/files/" matches with an empty path because a catch-all accepts nothing at all, whereas
  // "/users/" is a 404 because a parameter needs at least one character.
  Check(router, {
                    {"GET", "/users/me", 200, "me"},
                    {"GET", "/users/42", 200, "user id=42"},
                    {"GET", "/users/42/posts/7", 200, "post id=42 post=7"},
                    // No parameter matches an empty segment.
                    {"GET", "/users/", 404, "404 page not found\n"},
                    {"GET", "/users//posts/7", 404, "404 page not found\n"},
                    {"GET", "/files/a/b/c.txt", 200, "files path=a/b/c.txt"},
                    {"GET", "/files/", 200, "files path="},
                    {"GET", "/static/x/y", 200, "static rest=x/y"},
                    {"DELETE", "/any", 200, "any DELETE"},
                    {"GET", "/any", 200, "any GET"},
                    {"GET", "/healthz?x=1", 200, "health"},
                });
}

TEST(Router, PlainProfile) {
  Router router(RouterProfile::kPlain);
  AddRoutes(router);
  Check(router, {
                    {"PUT", "/healthz", 405, "", "", "GET, POST"},
                    {"GET", "/nope", 404, "404 page not found\n"},
                    {"GET", "/healthz/", 404, "404 page not found\n"},
                    {"GET", "/dir", 404, "404 page not found\n"},
                });
  EXPECT_EQ(Call(router, "GET", "/nope").Header("Content-Type"), "text/plain; charset=utf-8");
}

TEST(Router, FrontendProfile) {
  Router router(RouterProfile::kFrontend);
  AddRoutes(router);
  // Redirects name the registered spelling: "/x/../mixed/case" cleans to "/mixed/case", then finds
  // "/Mixed/Case". Only literal segments are respelled, so "/USERS/Bob" becomes "/users/Bob" with
  // the parameter's case kept. The query is carried over unchanged.
  Check(router, {
                    {"PUT", "/healthz", 405, "Method Not Allowed", "", "GET, OPTIONS, POST"},
                    {"OPTIONS", "/healthz", 200, "", "", "GET, OPTIONS, POST"},
                    {"OPTIONS", "/nope", 404, "Not Found"},
                    {"GET", "/nope", 404, "Not Found"},
                    {"GET", "/healthz/", 301, "", "http://h/healthz"},
                    {"POST", "/healthz/", 308, "", "http://h/healthz"},
                    {"GET", "/healthz/?a=1&b", 301, "", "http://h/healthz?a=1&b"},
                    {"GET", "/dir", 301, "", "http://h/dir/"},
                    {"GET", "/HEALTHZ", 301, "", "http://h/healthz"},
                    {"GET", "//healthz", 301, "", "http://h/healthz"},
                    {"GET", "/x/../mixed/case", 301, "", "http://h/Mixed/Case"},
                    {"GET", "/USERS/Bob", 301, "", "http://h/users/Bob"},
                    {"GET", "/", 404, "Not Found"},
                });
  EXPECT_EQ(Call(router, "GET", "/nope").Header("Content-Type"), "text/plain; charset=utf-8");
}

TEST(Router, WorkerProfile) {
  Router router(RouterProfile::kWorker);
  AddRoutes(router);
  // Cleaning does not toggle slashes: "/healthz/./" is sent to "/healthz/", which is then a 404.
  // Decoding comes before the split into segments, so "%41b" is the value "Ab", while "a%2Fb"
  // turns into two segments and no longer fits "/users/{id}". The 405 case also expects no Allow
  // value.
  Check(router, {
                    {"GET", "/users//42", 301, "", "/users/42"},
                    {"GET", "/healthz/./", 301, "", "/healthz/"},
                    {"GET", "/a/../healthz?q=1", 301, "", "/healthz?q=1"},
                    {"PUT", "/healthz", 405, ""},
                    {"GET", "/nope", 404, "404 page not found\n"},
                    {"GET", "/healthz/", 404, "404 page not found\n"},
                    {"GET", "/users/%41b", 200, "user id=Ab"},
                    {"GET", "/users/a%2Fb", 404, "404 page not found\n"},
                });
  Response r = Call(router, "GET", "/nope");
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(Call(router, "PUT", "/healthz").Header("Content-Type"), std::nullopt);
}

TEST(Router, RestProfile) {
  Router router(RouterProfile::kRest);
  AddRoutes(router);
  // The twin is looked up for the request's own method. The GET redirect carries a small HTML
  // body, while the 307 for POST has none.
  Check(router, {
                    {"GET", "/nope", 404, "404 page not found"},
                    {"PUT", "/healthz", 404, "404 page not found"},
                    {"GET", "/dir?x=1", 301, "<a href=\"/dir/?x=1\">Moved Permanently</a>.\n\n",
                     "/dir/?x=1"},
                    {"POST", "/healthz/", 307, "", "/healthz"},
                    // PUT has no "/healthz" to redirect to.
                    {"PUT", "/healthz/", 404, "404 page not found"},
                    {"GET", "/HEALTHZ", 404, "404 page not found"},
                });
  EXPECT_EQ(Call(router, "GET", "/nope").Header("Content-Type"), "text/plain");
  EXPECT_EQ(Call(router, "GET", "/dir").Header("Content-Type"), "text/html; charset=utf-8");
}

TEST(Router, GroupsRunMiddlewareParentFirstAndRouterAnswersSkipThem) {
  Router router(RouterProfile::kRest);
  std::vector<std::string> trace;
  // Records "name>" on the way in and "<name status" from the interceptor, which runs when the
  // answer is sent. The name is copied into each closure, while the trace is shared by reference.
  auto mw = [&](std::string name) -> Middleware {
    return [&trace, name](AsyncHandler next) -> AsyncHandler {
      return [&trace, name, next](Request& req, Responder r) {
        trace.push_back(name + ">");
        next(req, std::move(r).Intercept([&trace, name](Response& resp) {
          trace.push_back("<" + name + " " + std::to_string(resp.status));
        }));
      };
    };
  };
  router.Use(mw("root"));
  RouteGroup api = router.Group("/api/v1", {mw("api")});
  // The prefix has no leading slash, yet the routes land under "/api/v1/functions".
  RouteGroup fns = api.Group("functions");
  fns.Use(mw("fns"));
  // An empty pattern registers the group's prefix itself, with no trailing slash.
  fns.Handle("GET", "", [&](Request&, Response& resp) {
    trace.push_back("list");
    resp.status = 201;
  });
  fns.Handle("GET", "/:name", [&](Request& req, Response&) {
    trace.push_back("get " + std::string(req.Param("name")));
  });
  // Registered after Use on the router: the group made earlier does not see it.
  router.Use(mw("late"));
  // Registered through the parent group, so the "fns" middleware must not appear in its trace.
  api.Handle("GET", "/", [&](Request&, Response&) { trace.push_back("root"); });

  EXPECT_EQ(Call(router, "GET", "/api/v1/functions").status, 201);
  EXPECT_EQ(trace, (std::vector<std::string>{"root>", "api>", "fns>", "list", "<fns 201",
                                             "<api 201", "<root 201"}));
  trace.clear();
  // This handler leaves the status alone, so the interceptors see the default 200.
  Call(router, "GET", "/api/v1/functions/f1");
  EXPECT_EQ(trace, (std::vector<std::string>{"root>", "api>", "fns>", "get f1", "<fns 200",
                                             "<api 200", "<root 200"}));
  trace.clear();
  Call(router, "GET", "/api/v1/");
  EXPECT_EQ(trace, (std::vector<std::string>{"root>", "api>", "root", "<api 200", "<root 200"}));
  trace.clear();
  // Neither answer comes from a route: the first path matches nothing, and the second is
  // redirected to its twin without the slash, as "/:name" cannot match an empty segment. The trace
  // must therefore stay empty.
  EXPECT_EQ(Call(router, "GET", "/api/v1/nope/x").status, 404);
  EXPECT_EQ(Call(router, "GET", "/api/v1/functions/").status, 301);
  EXPECT_TRUE(trace.empty());
}

TEST(Router, AsyncHandlerAnswersLaterAndMiddlewareSeesTheFinalStatus) {
  Router router;
  int seen = 0;
  std::vector<Middleware> chain = {[&](AsyncHandler next) -> AsyncHandler {
    return [&, next](Request& req, Responder r) {
      next(req, std::move(r).Intercept([&](Response& resp) { seen = resp.status; }));
    };
  }};
  // Keeps the responder alive after the handler returns, which is what lets the answer come later.
  std::unique_ptr<Responder> held;
  router.HandleAsync(
      "POST", "/later",
      Chain([&](Request&, Responder r) { held = std::make_unique<Responder>(std::move(r)); },
            chain));
  Response got;
  Request req;
  req.method = "POST";
  req.path = "/later";
  router.Dispatch(req, Responder([&](Response&& r) { got = std::move(r); }));
  // Dispatch has returned but nothing was sent, so the interceptor must not have run yet.
  EXPECT_EQ(seen, 0);
  // Must be an ASSERT: going on with a null pointer would crash at the Send below.
  ASSERT_TRUE(held);
  Response late;
  late.status = 202;
  held->Send(std::move(late));
  EXPECT_EQ(seen, 202);
  EXPECT_EQ(got.status, 202);
}

TEST(Router, CleanPath) {
  // ".." at the root is dropped: in "/a/../../b" the first one removes "a", the second has nothing
  // left to remove, and "/b" remains. Apart from the root, the result ends in a slash only if the
  // input does, hence "/a" for "/a/b/.." but "/a/" for "/a/b/../".
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},         {"/", "/"},           {"//", "/"},
      {"/a//b", "/a/b"}, {"/a/./b/", "/a/b/"}, {"/a/../../b", "/b"},
      {"a/b", "/a/b"},   {"/a/b/..", "/a"},    {"/a/b/../", "/a/"},
      {"/..", "/"},      {"/./", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

}  // namespace
}  // namespace taskweave::common::httpserver
