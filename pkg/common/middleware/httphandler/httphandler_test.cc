/*
 * Checks the two reply writers and the order in which middlewares run. The writers are called on
 * bare Response objects, whose status, headers and exact body text are then compared. The chain
 * test needs no server either: middlewares and handler append to a shared trace, and a Responder
 * with a callback receives the finished reply.
 */
#include "pkg/common/middleware/httphandler/httphandler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "pkg/common/zderror/zderror.h"

namespace taskweave::common::middleware::httphandler {
namespace {

namespace hs = httpserver;

struct Reply {
  std::string name;
  int count = 0;
  // A double so that a test can set it to NaN, which has no JSON form.
  double ratio = 0;
};
TW_JSON_RECORD(Reply, Field("name", &Reply::name),
               Field("count", &Reply::count, jsoncodec::kNone, "int"),
               Field("ratio", &Reply::ratio))

TEST(SetErrorResponse, TheErrorsOwnCodeWins) {
  struct Case {
    const char* name;
    Error err;
    int wantCode;
  };
  // Both cases pass 4001 as the fallback code; the coded error must replace it with its own
  // 150500, while the plain one keeps it.
  const Case cases[] = {
      {"coded error", zderror::New(150500, "instance not <found>"), 150500},
      {"plain error", Error("bad request"), 4001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hs::Response w;
    SetErrorResponse(w, 400, 4001, c.err);
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(w.Header("X-Inner-Code"), std::to_string(c.wantCode));
    EXPECT_EQ(w.Header("Content-Type"), std::nullopt);
    std::string message =
        c.err.Text() == "bad request" ? "bad request" : "instance not \\u003cfound\\u003e";
    EXPECT_EQ(w.body,
              "{\"code\":" + std::to_string(c.wantCode) + ",\"message\":\"" + message + "\"}");
  }
}

TEST(SetJSONResponse, Status200TheCodeAndTheValue) {
  hs::Response w;
  // Preset to show that the writer replaces an earlier status.
  w.status = 500;
  SetJSONResponse(w, 150429, Reply{"f", 3, 0.5});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.Header("X-Inner-Code"), "150429");
  EXPECT_EQ(w.body, "{\"name\":\"f\",\"count\":3,\"ratio\":0.5}");

  // A value without a JSON form: the status and code stand, no body.
  hs::Response bad;
  SetJSONResponse(bad, 150200, Reply{"f", 1, std::nan("")});
  EXPECT_EQ(bad.status, 200);
  EXPECT_EQ(bad.Header("X-Inner-Code"), "150200");
  EXPECT_EQ(bad.body, "");
}

TEST(WrapperHandler, TheFirstMiddlewareSeesTheRequestFirst) {
  std::vector<std::string> trace;
  // Builds a middleware that records its name when the request passes and, through Intercept,
  // records the status when the reply comes back.
  auto mw = [&](std::string name) -> Middleware {
    return [&trace, name](hs::AsyncHandler next) -> hs::AsyncHandler {
      return [&trace, name, next](hs::Request& req, hs::Responder r) {
        trace.push_back(name);
        next(req, std::move(r).Intercept([&trace, name](hs::Response& w) {
          trace.push_back(name + " saw " + std::to_string(w.status));
        }));
      };
    };
  };
  hs::AsyncHandler handler = [&](hs::Request&, hs::Responder r) {
    trace.push_back("handler");
    SetJSONResponse(r.Reply(), 150200, Reply{});
    // Set after the writer's own 200, so the 201 seen by the interceptors is the status at the
    // time of sending.
    r.Reply().status = 201;
    r.Send();
  };
  hs::Request req;
  int status = 0;
  WrapperHandler(handler, {mw("A"), mw("B")})(
      req, hs::Responder([&](hs::Response&& w) { status = w.status; }));
  // The request passes A, then B; the reply goes the other way, so B sees it before A does.
  EXPECT_EQ(trace, (std::vector<std::string>{"A", "B", "handler", "B saw 201", "A saw 201"}));
  EXPECT_EQ(status, 201);

  // No middlewares: the handler itself.
  trace.clear();
  WrapperHandler(handler, {})(req, hs::Responder([](hs::Response&&) {}));
  EXPECT_EQ(trace, (std::vector<std::string>{"handler"}));
}

}  // namespace
}  // namespace taskweave::common::middleware::httphandler
