// One connection to a running server (HTTP/1.1, with HTTP/2 cleartext beside it): the input is
// written as the client's bytes, the client then ends its side, and the server must answer and
// close within a bounded time, every answer in HTTP/1.1's form (HTTP/2 frames after the
// preface).
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/targets.h"
#include "pkg/common/httpserver/server.h"

namespace taskweave::fuzz {

namespace {

namespace hs = common::httpserver;
using namespace std::chrono_literals;

constexpr auto kAnswerWithin = 10s;

// The server lives for the whole run: starting one per input would measure the start.
std::uint16_t ServerPort() {
  static hs::Server* const server = [] {
    auto router = std::make_shared<hs::Router>(hs::RouterProfile::kFrontend);
    router->Handle("GET", "/a/{id}", [](hs::Request& req, hs::Response& res) {
      res.body = std::string(req.Param("id"));
    });
    router->Handle("POST", "/echo", [](hs::Request& req, hs::Response& res) {
      res.body = std::string(req.body);
      if (auto t = req.Header("Content-Type")) res.SetHeader("Content-Type", std::string(*t));
    });
    router->HandleAsync("*", "/later/{rest:*}", [](hs::Request& req, hs::Responder r) {
      r.Reply().body = std::to_string(req.body.size()) + " " + std::string(req.query);
      r.Send();
    });
    hs::ServerOptions o;
    o.address = "127.0.0.1";
    o.ioThreads = 1;
    o.h2c = true;
    o.readTimeout = 3s;
    o.idleTimeout = 3s;
    o.maxHeaderBytes = 4096;
    o.maxBodyBytes = 16384;
    auto created = hs::Server::Create(o, std::shared_ptr<const hs::Router>(router));
    TW_FUZZ_CHECK(created.has_value());
    TW_FUZZ_CHECK((*created)->Start().has_value());
    return created->release();  // serves until the process ends
  }();
  return server->Port();
}

// A connection whose close resets it: nothing stays in TIME_WAIT on either side, so that a
// run of millions of connections does not run out of local ports.
int Connect(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int attempt = 0;; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    TW_FUZZ_CHECK(fd >= 0);
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    const int err = errno;
    ::close(fd);
    // Out of local ports, or the accept queue full, for a moment: the server must accept again
    // within two seconds.
    if (attempt == 200) std::fprintf(stderr, "connect: %s\n", std::strerror(err));
    TW_FUZZ_CHECK(attempt < 200);
    ::usleep(10000);
  }
}

// Everything the server sends until it closes; false when it does not close in time.
bool ReadUntilClosed(int fd, std::string& out) {
  const auto deadline = std::chrono::steady_clock::now() + kAnswerWithin;
  char buf[8192];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;  // closed (or reset)
    out.append(buf, static_cast<std::size_t>(n));
  }
}

bool IsStatusLine(std::string_view s) {
  return s.size() >= 13 && (s.substr(0, 9) == "HTTP/1.1 " || s.substr(0, 9) == "HTTP/1.0 ") &&
         s[9] >= '1' && s[9] <= '9' && s[10] >= '0' && s[10] <= '9' && s[11] >= '0' &&
         s[11] <= '9' && s[12] == ' ';
}

}  // namespace

int HttpSession(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const int fd = Connect(ServerPort());
  std::size_t sent = 0;
  while (sent < input.size()) {
    const ssize_t n = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server closed early: what it answered still counts
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  const bool closed = ReadUntilClosed(fd, reply);
  ::close(fd);
  TW_FUZZ_CHECK(closed);
  const bool h2 =
      input.starts_with("PRI * HTTP/2.0") || input.find("h2c") != std::string_view::npos;
  if (!reply.empty() && !h2) TW_FUZZ_CHECK(IsStatusLine(reply));
  return 0;
}

}  // namespace taskweave::fuzz
