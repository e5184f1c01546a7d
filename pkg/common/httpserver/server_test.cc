#include "pkg/common/httpserver/server.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>  // before Asio
#include <vector>

#include "pkg/common/concurrency/one_shot.h"
#include "test/support/keys/keys.h"

namespace taskweave::common::httpserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A plain keep-alive client on 127.0.0.1.
class Client {
 public:
  explicit Client(uint16_t port) : socket_(ioc_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  http::response<http::string_body> Do(http::verb method, std::string target, std::string body = {},
                                       bool keepAlive = true) {
    http::request<http::string_body> req(method, target, 11);
    req.set(http::field::host, "127.0.0.1");
    req.keep_alive(keepAlive);
    req.body() = std::move(body);
    req.prepare_payload();
    http::write(socket_, req);
    http::response<http::string_body> res;
    http::read(socket_, buffer_, res);
    return res;
  }
  // True when the server closed the connection (a read ends with end of stream).
  bool ClosedByServer() {
    char c;
    beast::error_code ec;
    socket_.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

 private:
  asio::io_context ioc_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

std::unique_ptr<Server> StartServer(std::shared_ptr<Router> router, ServerOptions options = {}) {
  options.address = "127.0.0.1";
  options.port = 0;
  auto server = Server::Create(std::move(options), std::shared_ptr<const Router>(router));
  EXPECT_TRUE(server.has_value());
  auto st = (*server)->Start();
  EXPECT_TRUE(st.has_value()) << st.error().Text();
  return std::move(*server);
}

TEST(Server, KeepAliveRequestsBodiesAndErrors) {
  auto router = std::make_shared<Router>();
  router->Handle("POST", "/echo", [](const Request& req, Response& resp) {
    resp.SetHeader("X-Query", std::string(req.query));
    resp.SetHeader("X-Header", std::string(req.Header("x-in").value_or("")));
    resp.body = std::string(req.body);
  });
  router->Handle("GET", "/healthz", [](const Request&, Response&) {});
  ServerOptions options;
  options.maxBodyBytes = 1024;
  auto server = StartServer(router, options);

  Client c(server->Port());
  auto r1 = c.Do(http::verb::post, "/echo?a=1", "hello");
  EXPECT_EQ(r1.result_int(), 200u);
  EXPECT_EQ(r1.body(), "hello");
  EXPECT_EQ(r1[http::field::content_length], "5");
  EXPECT_EQ(r1["X-Query"], "a=1");
  // Same connection, next request.
  auto r2 = c.Do(http::verb::get, "/healthz");
  EXPECT_EQ(r2.result_int(), 200u);
  EXPECT_EQ(r2.body(), "");
  auto r3 = c.Do(http::verb::put, "/healthz");
  EXPECT_EQ(r3.result_int(), 405u);
  auto r4 = c.Do(http::verb::get, "/nope");
  EXPECT_EQ(r4.result_int(), 404u);
  EXPECT_EQ(r4.body(), "404 page not found\n");
  auto r5 = c.Do(http::verb::get, "/healthz", "", false);
  EXPECT_EQ(r5.result_int(), 200u);
  EXPECT_TRUE(c.ClosedByServer());

  // "Expect: 100-continue": the interim answer comes before the body is sent.
  {
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->Port()));
    std::string head =
        "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n";
    asio::write(s, asio::buffer(head));
    beast::flat_buffer buf;
    http::response<http::empty_body> interim;
    http::read(s, buf, interim);
    EXPECT_EQ(interim.result_int(), 100u);
    asio::write(s, asio::buffer(std::string("body")));
    http::response<http::string_body> final;
    http::read(s, buf, final);
    EXPECT_EQ(final.result_int(), 200u);
    EXPECT_EQ(final.body(), "body");
  }

  Client big(server->Port());
  auto r6 = big.Do(http::verb::post, "/echo", std::string(2048, 'x'));
  EXPECT_EQ(r6.result_int(), 413u);
  EXPECT_TRUE(big.ClosedByServer());
  server->Stop();
}

TEST(Server, AsyncAnswerFromAnotherThreadAndStopDrainsIt) {
  auto router = std::make_shared<Router>();
  concurrency::OneShot<std::shared_ptr<Responder>> pending;
  router->HandleAsync("GET", "/slow", [&](const Request&, Responder responder) {
    pending.Set(std::make_shared<Responder>(std::move(responder)));
  });
  router->Handle("GET", "/fast", [](const Request&, Response& resp) { resp.body = "fast"; });
  auto server = StartServer(router);

  Client idle(server->Port());
  EXPECT_EQ(idle.Do(http::verb::get, "/fast").body(), "fast");

  concurrency::OneShot<std::string> slowBody;
  std::thread client([&, port = server->Port()] {
    Client c(port);
    auto r = c.Do(http::verb::get, "/slow");
    slowBody.Set(std::to_string(r.result_int()) + " " + r.body() + " " +
                 std::string(r[http::field::connection]));
  });
  auto responder = pending.WaitFor(10s);
  ASSERT_TRUE(responder.has_value());

  std::thread stopper([&] { server->Stop(10s); });
  // The idle keep-alive connection is closed at once; the busy one is answered.
  EXPECT_TRUE(idle.ClosedByServer());
  Response r;
  r.body = "late";
  (*responder)->Send(std::move(r));
  EXPECT_EQ(slowBody.WaitFor(10s), "200 late close");
  stopper.join();
  client.join();

  // Stopped: no new connections.
  EXPECT_ANY_THROW(Client(server->Port()).Do(http::verb::get, "/fast"));
}

TEST(Server, ManyKeepAliveClientsOnSeveralThreads) {
  auto router = std::make_shared<Router>();
  router->Handle("GET", "/id", [](const Request& req, Response& resp) {
    resp.body = req.QueryValue("n").value_or("?");
  });
  ServerOptions options;
  options.ioThreads = 4;
  auto server = StartServer(router, options);
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&, t, port = server->Port()] {
      Client c(port);
      for (int i = 0; i < 200; ++i) {
        std::string n = std::to_string(t * 1000 + i);
        if (c.Do(http::verb::get, "/id?n=" + n).body() != n) ++wrong;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(wrong.load(), 0);
  server->Stop();
}

TEST(Server, BindErrorAndStopWithoutStart) {
  auto router = std::make_shared<Router>();
  auto first = StartServer(router);
  ServerOptions options;
  options.address = "127.0.0.1";
  options.port = first->Port();
  auto second = *Server::Create(options, std::shared_ptr<const Router>(router));
  auto st = second->Start();
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Text().find("listen tcp 127.0.0.1:"), std::string::npos)
      << st.error().Text();
  second->Stop();
  second->Wait();

  auto never = *Server::Create(ServerOptions{}, std::shared_ptr<const Router>(router));
  never->Stop();
  never->Wait();
  EXPECT_FALSE(never->Start().has_value());
}

TEST(Server, ServesTlsWithTheGivenContext) {
  auto dir =
      std::filesystem::temp_directory_path() / ("httpserver-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto certs = test::support::keys::WriteCertFiles(dir.string(), std::string(64, 'a'));
  ASSERT_TRUE(certs.has_value()) << certs.error().Text();

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(ctx, certs->serverCert.c_str()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx, certs->serverKey.c_str(), SSL_FILETYPE_PEM), 1);

  auto router = std::make_shared<Router>();
  router->Handle("GET", "/healthz",
                 [](const Request& req, Response& resp) { resp.body = req.tls ? "tls" : "plain"; });
  ServerOptions options;
  options.tls = ctx;
  auto server = StartServer(router, options);
  SSL_CTX_free(ctx);  // the server holds its own reference

  asio::io_context ioc;
  asio::ssl::context client(asio::ssl::context::tls_client);
  client.load_verify_file(certs->caCert);
  client.set_verify_mode(asio::ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> stream(ioc, client);
  beast::get_lowest_layer(stream).connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->Port()));
  stream.handshake(asio::ssl::stream_base::client);
  for (int i = 0; i < 2; ++i) {
    http::request<http::string_body> req(http::verb::get, "/healthz", 11);
    req.set(http::field::host, "localhost");
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res.body(), "tls");
  }
  server->Stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace taskweave::common::httpserver
