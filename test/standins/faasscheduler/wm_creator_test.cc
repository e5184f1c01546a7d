// The worker-manager creator against a fake of the create route.
#include "test/standins/faasscheduler/wm_creator.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "pkg/common/httpserver/router.h"
#include "pkg/common/httpserver/server.h"

namespace taskweave::test::standins::faasscheduler {
namespace {

namespace hs = common::httpserver;
using json = nlohmann::json;

// Serves the create route on loopback, records what each request carried and answers with the
// status and reply set at that moment. The handler holds this pointer, so the object must stay
// where it was built. The test changes status and reply under mu because the handler reads them on
// the server's side.
struct FakeCreateRoute {
  std::mutex mu;
  std::vector<std::pair<std::map<std::string, std::string>, json>> seen;  // headers, body
  int status = 200;
  std::string reply;
  // Declared last so that it is destroyed first, before the mutex and fields its handler uses.
  std::unique_ptr<hs::Server> server;

  FakeCreateRoute() {
    auto router = std::make_shared<hs::Router>();
    router->Handle("POST", "/worker-manager/v1/functions/worker/create",
                   [this](hs::Request& req, hs::Response& rsp) {
                     std::lock_guard lock(mu);
                     std::map<std::string, std::string> h;
                     for (const char* name : {"X-Force-Deploy", "X-Call-Type", "X-Trace-ID"}) {
                       // An absent header is recorded as an empty string, so at() in the test
                       // finds the name and the comparison fails plainly instead of throwing.
                       h[name] = std::string(req.Header(name).value_or(""));
                     }
                     seen.emplace_back(h, json::parse(req.body, nullptr, false));
                     rsp.status = status;
                     rsp.body = reply;
                   });
    hs::ServerOptions o;
    o.address = "127.0.0.1";
    auto s = hs::Server::Create(o, std::shared_ptr<const hs::Router>(router));
    EXPECT_TRUE(s);
    server = std::move(*s);
    EXPECT_TRUE(server->Start());
  }
  // No port is configured above, so the number has to be read from the started server.
  std::string Address() const { return "127.0.0.1:" + std::to_string(server->Port()); }
};

TEST(WorkerManagerCreator, PostsTheCreateRouteAndLeasesTheRuntimePart) {
  FakeCreateRoute fake;
  fake.reply = R"({"code":150200,"instance":{"instanceID":"zone1-#-pool-a-#-ins-42"}})";
  WorkerManagerCreatorOptions o;
  o.address = fake.Address();
  auto create = WorkerManagerCreator(o);
  auto id = create("0/0-svc-fn/$latest");
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, "ins-42");
  ASSERT_EQ(fake.seen.size(), 1u);
  // These references point into seen. The second creation below may reallocate the vector, so they
  // must not be used after it.
  const auto& [headers, body] = fake.seen[0];
  EXPECT_EQ(headers.at("X-Force-Deploy"), "false");
  EXPECT_EQ(headers.at("X-Call-Type"), "active");
  EXPECT_FALSE(headers.at("X-Trace-ID").empty());
  EXPECT_EQ(body["functionName"], "0-svc-fn");
  EXPECT_EQ(body["tenantID"], "0");
  EXPECT_EQ(body["version"], "$latest");
  EXPECT_EQ(body["business"], "vqk");
  // Without a sizes hook the request names none; with one, the function's: the worker manager
  // picks the pool of that standard.
  EXPECT_EQ(body["cpu"], 0);
  EXPECT_EQ(body["memory"], 0);
  WorkerManagerCreatorOptions sized = o;
  std::string askedFor;
  // The hook is copied into each creator but still refers to askedFor, which therefore has to
  // outlive them all.
  sized.resources = [&askedFor](std::string_view funcKey) {
    askedFor = funcKey;
    return Resources{500, 256};
  };
  ASSERT_TRUE(WorkerManagerCreator(sized)("0/0-svc-fn/1"));
  EXPECT_EQ(askedFor, "0/0-svc-fn/1");
  ASSERT_EQ(fake.seen.size(), 2u);
  EXPECT_EQ(fake.seen[1].second["cpu"], 500);
  EXPECT_EQ(fake.seen[1].second["memory"], 256);

  struct Case {
    const char* name;
    int status;
    std::string reply;
    std::string funcKey;
    // Empty when the creator itself raises the error; only a refusal by the route carries a code.
    std::optional<int> code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"refused at the maximum", 429, R"({"code":150429,"message":"max instance reached"})",
       "0/f/1", 150429, "max instance reached"},
      {"body without an instance", 200, R"({"code":150200})", "0/f/1", std::nullopt,
       "no instanceID"},
      {"not a function key", 200, fake.reply, "f", std::nullopt, "invalid function key"},
  };
  // The reply in the last case was copied while it still held a valid instance, so only the key
  // "f", which has no slash, can make that call fail. It is turned down before a request is sent.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    {
      std::lock_guard lock(fake.mu);
      fake.status = tc.status;
      fake.reply = tc.reply;
    }
    auto r = create(tc.funcKey);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code(), tc.code);
    EXPECT_NE(r.error().Text().find(tc.text), std::string::npos) << r.error().Text();
  }

  // A size without a pool: the refusal names the function's size and the pools' sizes.
  sized.poolSizes = {{500, 500}, {1000, 2048}};
  {
    std::lock_guard lock(fake.mu);
    fake.status = 500;
    fake.reply = R"({"code":150500,"message":"ErrNoSuchStandard"})";
  }
  // Creators keep a copy of their options, so a new one is needed for poolSizes to take effect.
  // The fake refuses whatever the sizes are; 500 and 256 in the text come from the hook above.
  auto refused = WorkerManagerCreator(sized)("0/f/1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "the worker manager refused the instance: ErrNoSuchStandard; no pool has its size, "
            "cpu 500 and memory 256 (the pools: 500/500 1000/2048)");

  // Port 1 passes the address check, so the failure comes from the connection and not from
  // parsing. The earlier creator would still use the old address.
  o.address = "127.0.0.1:1";  // nothing listens
  EXPECT_FALSE(WorkerManagerCreator(o)("0/f/1"));
}

}  // namespace
}  // namespace taskweave::test::standins::faasscheduler
