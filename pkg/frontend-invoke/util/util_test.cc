/*
 * Checks the frontend helpers against exact values and log texts, since callers and operators see
 * both. Most tests call a helper directly; the worker client test runs a real local server and
 * inspects the socket the client opened to it. InitEnvs and the etcd retry loop are fed through
 * their test seams, so neither needs a real environment or an etcd server.
 */
#include "pkg/frontend-invoke/util/util.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>

#include "pkg/common/httpserver/server.h"
#include "pkg/common/netutil/neterror.h"
#include "pkg/frontend-invoke/constant/config.h"
#include "pkg/frontend-invoke/statuscode/statuscode.h"
#include "test/support/logging/log_capture.h"
#include "test/support/ports/sockets.h"

namespace taskweave::frontend_invoke::util {
namespace {

// The rows follow the order of the checks in InitEnvs. A missing or malformed HOST_IP is
// tolerated, a bad POD_IP is reported before NODE_ID is looked at, and an IPv6 pod address is
// accepted.
TEST(InitEnvs, Table) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string error;  // empty: success
    std::string nodeIP;
  };
  const std::vector<Case> cases = {
      {{{"HOST_IP", "10.1.1.1"}, {"POD_IP", "10.0.0.2"}, {"NODE_ID", "n1"}}, "", "10.1.1.1"},
      {{{"HOST_IP", "not-an-ip"}, {"POD_IP", "fe80::2"}, {"NODE_ID", "n1"}}, "", ""},
      {{{"POD_IP", "10.0.0.2"}}, "failed to get node id from environment", ""},
      {{{"POD_IP", "pod"}, {"NODE_ID", "n1"}}, "failed to get pod ip from environment", ""},
      {{{"NODE_ID", "n1"}}, "failed to get pod ip from environment", ""},
  };
  for (const auto& tc : cases) {
    test::support::logging::LogCapture logs;
    // The returned pointer aims into the table row, which outlives the call. Absent names give
    // null, as std::getenv does.
    Status st = InitEnvs([&](const char* name) -> const char* {
      auto it = tc.env.find(name);
      return it == tc.env.end() ? nullptr : it->second.c_str();
    });
    if (tc.error.empty()) {
      ASSERT_TRUE(st) << st.error().Text();
      // The environment values are process-wide, so the second row, expecting an empty NodeIP,
      // also shows that the address stored by the first row was cleared.
      EXPECT_EQ(constant::ProcessEnvs().NodeIP, tc.nodeIP);
      EXPECT_EQ(constant::ProcessEnvs().PodIP, tc.env.at("POD_IP"));
      EXPECT_EQ(logs.Count("failed to get node ip from environment"), tc.nodeIP.empty() ? 1 : 0);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), tc.error);
      EXPECT_EQ(logs.Count(tc.error), 1);
    }
  }
}

TEST(ErrorReply, StatusHeaderAndBody) {
  common::httpserver::Response r;
  SetErrorResponse(r, 404, 200404, "no such <function>");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.Header("X-Inner-Code").value_or(""), "200404");
  EXPECT_EQ(r.body, R"({"code":200404,"message":"no such \u003cfunction\u003e"})");
  EXPECT_FALSE(r.Header("Content-Type").has_value());

  // 200413 and 200429 give the status in their last three digits, while 200201 and the bare 4040
  // give none.
  EXPECT_EQ(statuscode::HTTPStatus(200413), 413);
  EXPECT_EQ(statuscode::HTTPStatus(200429), 429);
  EXPECT_EQ(statuscode::HTTPStatus(200201), std::nullopt);
  EXPECT_EQ(statuscode::HTTPStatus(4040), std::nullopt);
}

// Tests both sides of the boundary: 1048576 bytes pass a limit of 1 MiB and 1048577 do not. Logs
// are captured from the second call on.
TEST(BodySize, Limit) {
  std::string body(1048576, 'x');
  EXPECT_FALSE(CheckRequestBodySize(body, 1).has_value());
  body.push_back('x');
  test::support::logging::LogCapture logs;
  auto err = CheckRequestBodySize(body, 1);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Code(), 4040);
  EXPECT_EQ(err->Error(), "the size of request body is beyond maximum:1048576, body size:1048577");
  EXPECT_EQ(logs.Count(err->Error()), 1);
}

// This process's socket connected to `remote`; -1 when there is none.
TEST(WorkerClient, KeepAliveOfThirtySecondsAndTheDialFailureLog) {
  namespace hs = common::httpserver;
  auto router = std::make_shared<hs::Router>();
  router->Handle("GET", "/ok", [](hs::Request&, hs::Response& resp) { resp.body = "ok"; });
  hs::ServerOptions o;
  o.address = "127.0.0.1";
  auto server = std::move(*hs::Server::Create(o, router));
  ASSERT_TRUE(server->Start());
  const std::string addr = "127.0.0.1:" + std::to_string(server->Port());
  auto client = NewHTTPClient();
  auto r = client->Do("GET", "http://" + addr + "/ok");
  ASSERT_TRUE(r) << r.error().Text();
  // The socket is looked up while the server is still running and the connection is idle in the
  // client; after Stop there might be none to find.
  int fd = test::support::ports::OwnSocketByRemote(addr);
  ASSERT_GE(fd, 0);
  auto k = test::support::ports::KeepAliveOf(fd);
  ASSERT_TRUE(k) << k.error().Text();
  EXPECT_TRUE(k->on);
  // One setting, KeepAlivePeriod, is expected to drive both the idle time and the probe interval.
  EXPECT_EQ(k->idleSeconds, 30);
  EXPECT_EQ(k->intervalSeconds, 30);
  server->Stop();

  // A bound socket that does not listen refuses the connection.
  auto closed = test::support::ports::BindRefusingPort();
  ASSERT_TRUE(closed) << closed.error().Text();
  const std::string closedAddr = closed->Address();
  // Capturing starts after the successful request, so the count covers the refused dial alone.
  test::support::logging::LogCapture logs(common::logger::Level::kError);
  auto refused = client->Do("GET", "http://" + closedAddr + "/ok");
  ASSERT_FALSE(refused);
  const std::string dial = "dial tcp " + closedAddr + ": connect: connection refused";
  EXPECT_EQ(refused.error().Text(), "Get \"http://" + closedAddr + "/ok\": " + dial);
  EXPECT_EQ(logs.Count("failed to dial to worker instance " + closedAddr + ": " + dial), 1)
      << logs.Text();
}

TEST(Converters, Table) {
  auto ok = IPPortConv("10.0.0.1:8080");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (WorkerInstance{"10.0.0.1", "8080", "", ""}));
  // The first splits into four parts at its colons and the second into one; both miss the required
  // two.
  for (std::string bad : {"fe80::1:80", "10.0.0.1"}) {
    auto r = IPPortConv(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "wrong ip port : " + bad);
  }
  auto key = WorkerInstanceKeyConv("10.0.0.1:8080@ins-1");
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, (WorkerInstance{"10.0.0.1", "8080", "", "ins-1"}));
  // Two '@' make three parts, so the key is refused before its valid address is parsed.
  auto twoAt = WorkerInstanceKeyConv("10.0.0.1:8080@a@b");
  ASSERT_FALSE(twoAt);
  EXPECT_EQ(twoAt.error().Text(), "wrong workerInstanceKey : 10.0.0.1:8080@a@b");
  // One '@' passes the key check, so the error is the one from IPPortConv and names the address
  // part only.
  EXPECT_EQ(WorkerInstanceKeyConv("10.0.0.1@a").error().Text(), "wrong ip port : 10.0.0.1");

  auto proxy = GetProxyInsKey("zd:cn:business:tenant:function:0-s-f:$latest");
  ASSERT_TRUE(proxy) << proxy.error().Text();
  EXPECT_EQ(*proxy, "0-s-f:$latest");
  EXPECT_FALSE(GetProxyInsKey("zd:cn:business:tenant:function:0-s-f"));
}

TEST(EtcdClient, RetriesUntilStopped) {
  int attempts = 0;
  common::concurrency::StopSignal stop;
  EtcdClientFactory factory{[&]() -> Result<common::etcd3::EtcdClient> {
                              // Closing stop inside the third attempt makes the count exact: that
                              // attempt still fails and is logged, and the wait after it ends the
                              // loop. Hence three attempts and three warnings.
                              if (++attempts == 3) stop.Stop();
                              return Fail("connection refused");
                            },
                            std::chrono::milliseconds(1)};
  test::support::logging::LogCapture logs;
  auto c = CreateWatcherClient("/zd/functions", stop, factory);
  EXPECT_FALSE(c);
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(logs.Count("create etcd watcher for prefix /zd/functions failed, try to reconnect "
                       "after 10s, err: connection refused"),
            3);
}

}  // namespace
}  // namespace taskweave::frontend_invoke::util
