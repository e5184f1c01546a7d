/*
 * Speaks HTTP/1.1 over a single socket and turns replies into plain values, with a few helpers for
 * ports. DialAt builds an Impl around a connected socket, wraps it in TLS when asked, and hands it
 * to a Client. Write and ReadReply each start one asynchronous call through WithStream, then drive
 * the private event loop with RunUntil until the handler sets a local flag. A time-out closes the
 * socket, so the client is of no further use. Bytes read beyond one reply stay in Impl's buffer
 * for the next ReadReply.
 */
#include "test/support/http/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <cstdint>
#include <limits>

#include "pkg/common/utils/ascii.h"
#include "test/support/ports/ports.h"

namespace taskweave::test::support::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr auto& EqualFold = ::taskweave::common::utils::EqualFoldAscii;

}  // namespace

std::optional<std::string> Reply::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualFold(n, name)) return v;
  }
  return std::nullopt;
}

int Reply::Count(std::string_view name) const {
  int n = 0;
  for (const auto& h : headers) n += EqualFold(h.first, name) ? 1 : 0;
  return n;
}

// Member order matters: tls refers to socket and uses ssl, and members are destroyed in reverse
// order, so the stream goes before both. ioc comes first because socket is built on it and must
// not outlive it.
struct Client::Impl {
  asio::io_context ioc;
  tcp::socket socket{ioc};
  std::optional<asio::ssl::context> ssl;
  std::optional<asio::ssl::stream<tcp::socket&>> tls;
  beast::flat_buffer buffer;
  std::chrono::milliseconds timeout;

  // Runs the loop until done is set or the time-out passes (then the connection is closed).
  Status RunUntil(const bool& done, std::string_view what) {
    // A loop that ran out of work stays stopped; without restart the next run would return at once
    // and call no handler.
    ioc.restart();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done && std::chrono::steady_clock::now() < deadline) {
      ioc.run_one_until(deadline);
    }
    if (!done) {
      // The pending handler refers to locals of the caller (done, the error code, a parser), so it
      // must run before this returns. Closing the socket cancels the operation, and run() then
      // drains the loop until no handler is left.
      error_code ignored;
      socket.close(ignored);
      ioc.restart();
      ioc.run();
      return Fail(std::string(what) + ": time-out");
    }
    return Ok();
  }

  // F is instantiated for both stream types, so callers pass a generic lambda; whether tls is set
  // picks the stream at run time.
  template <class F>
  void WithStream(F&& f) {
    if (tls) return f(*tls);
    f(socket);
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() { Close(); }

Result<std::unique_ptr<Client>> Client::Dial(uint16_t port, const TlsOptions* tls,
                                             std::chrono::milliseconds timeout) {
  return DialAt("127.0.0.1", port, tls, timeout);
}

Result<std::unique_ptr<Client>> Client::DialAt(const std::string& ip, uint16_t port,
                                               const TlsOptions* tls,
                                               std::chrono::milliseconds timeout) {
  auto impl = std::make_unique<Impl>();
  impl->timeout = timeout;
  error_code ec;
  const auto address = asio::ip::make_address(ip, ec);
  if (ec) return Fail("address " + ip + ": " + ec.message());
  impl->socket.connect(tcp::endpoint(address, port), ec);
  if (ec) return Fail("connect " + ip + ":" + std::to_string(port) + ": " + ec.message());
  impl->socket.set_option(tcp::no_delay(true), ec);
  if (tls != nullptr) {
    impl->ssl.emplace(asio::ssl::context::tls_client);
    impl->ssl->set_verify_mode(asio::ssl::verify_peer);
    if (!tls->caFile.empty()) impl->ssl->load_verify_file(tls->caFile, ec);
    if (ec) return Fail("load " + tls->caFile + ": " + ec.message());
    // A client certificate needs keyFile as well. The key is loaded second, so OpenSSL can check
    // it against the certificate already in the context.
    if (!tls->certFile.empty()) {
      impl->ssl->use_certificate_chain_file(tls->certFile, ec);
      if (!ec) impl->ssl->use_private_key_file(tls->keyFile, asio::ssl::context::pem, ec);
      if (ec) return Fail("load client certificate: " + ec.message());
    }
    impl->tls.emplace(impl->socket, *impl->ssl);
    SSL* ssl = impl->tls->native_handle();
    // The name has two separate uses: the first call sends it as SNI so the server can choose a
    // certificate, the second makes verification fail when the certificate does not carry it. Both
    // must come before the handshake.
    SSL_set_tlsext_host_name(ssl, tls->serverName.c_str());
    SSL_set1_host(ssl, tls->serverName.c_str());
    bool done = false;
    error_code hec;
    impl->tls->async_handshake(asio::ssl::stream_base::client, [&](const error_code& e) {
      hec = e;
      done = true;
    });
    if (auto st = impl->RunUntil(done, "handshake"); !st) return Fail(st.error());
    if (hec) return Fail("handshake: " + hec.message());
  }
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

void Client::SetTimeout(std::chrono::milliseconds timeout) { impl_->timeout = timeout; }

Status Client::Write(std::string_view raw) {
  Impl& m = *impl_;
  bool done = false;
  error_code ec;
  m.WithStream([&](auto& stream) {
    // The buffer only points at raw, which works because RunUntil does not return while the write
    // is pending. async_write goes on after partial writes until all bytes are sent or an error
    // occurs.
    asio::async_write(stream, asio::buffer(raw.data(), raw.size()),
                      [&](const error_code& e, std::size_t) {
                        ec = e;
                        done = true;
                      });
  });
  if (auto st = m.RunUntil(done, "write"); !st) return st;
  if (ec) return Fail("write: " + ec.message());
  return Ok();
}

Result<Reply> Client::ReadReply(bool headRequest) {
  Impl& m = *impl_;
  bhttp::response_parser<bhttp::string_body> parser;
  // No limit: the parser takes an unset limit as smaller than any Content-Length.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  parser.header_limit(1 << 20);
  // A HEAD reply may announce a Content-Length with no body behind it; without skip the parser
  // would wait for those bytes until the time-out.
  if (headRequest) parser.skip(true);
  bool done = false;
  error_code ec;
  m.WithStream([&](auto& stream) {
    bhttp::async_read(stream, m.buffer, parser, [&](const error_code& e, std::size_t) {
      ec = e;
      done = true;
    });
  });
  if (auto st = m.RunUntil(done, "read"); !st) return Fail(st.error());
  if (ec) return Fail("read: " + ec.message());
  Reply r;
  auto& res = parser.get();
  r.status = static_cast<int>(res.result_int());
  for (const auto& f : res) {
    r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  r.body = std::move(res.body());
  return r;
}

Result<Reply> Client::Do(std::string_view method, std::string_view target, std::string_view body,
                         const Headers& headers, bool keepAlive) {
  std::string req(method);
  req += " ";
  req += target;
  req += " HTTP/1.1\r\n";
  bool host = false;
  for (const auto& [n, v] : headers) {
    host = host || EqualFold(n, "Host");
    req += n + ": " + v + "\r\n";
  }
  if (!host) req += "Host: 127.0.0.1\r\n";
  // A POST or PUT with an empty body still states "Content-Length: 0", while a GET without a body
  // sends no length at all.
  if (!body.empty() || method == "POST" || method == "PUT") {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  if (!keepAlive) req += "Connection: close\r\n";
  req += "\r\n";
  req.append(body);
  if (auto st = Write(req); !st) return Fail(st.error());
  return ReadReply(method == "HEAD");
}

bool Client::ClosedByServer(std::chrono::milliseconds timeout) {
  Impl& m = *impl_;
  if (m.buffer.size() > 0) return false;
  // The caller's time-out replaces the client's for this one read and is put back on either
  // outcome. When it passes, RunUntil has closed the socket, so the client cannot be used after
  // waiting in vain on a quiet server.
  auto saved = m.timeout;
  m.timeout = timeout;
  bool done = false;
  error_code ec;
  char c;
  m.WithStream([&](auto& stream) {
    stream.async_read_some(asio::buffer(&c, 1), [&](const error_code& e, std::size_t) {
      ec = e;
      done = true;
    });
  });
  auto st = m.RunUntil(done, "read");
  m.timeout = saved;
  if (!st) return false;
  // An orderly close gives eof, an abrupt one connection_reset, and a TLS peer that drops TCP
  // without close_notify gives stream_truncated.
  return ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::ssl::error::stream_truncated;
}

void Client::Close() {
  if (!impl_) return;
  error_code ignored;
  impl_->socket.shutdown(tcp::socket::shutdown_both, ignored);
  impl_->socket.close(ignored);
}

Result<Reply> Fetch(uint16_t port, std::string_view method, std::string_view target,
                    std::string_view body, const Headers& headers, const TlsOptions* tls) {
  auto c = Client::Dial(port, tls);
  if (!c) return Fail(c.error());
  return (*c)->Do(method, target, body, headers, false);
}

int RawConnect(uint16_t port) {
  // The caller owns the returned descriptor and must close it; on a failed connect it is closed
  // here.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t FreePort() {
  // Below the ephemeral range and handed out once: a port the kernel picks for a listener that
  // closes at once can go to another test's server or to an outgoing connection before the
  // child that was meant to bind it does.
  if (auto port = ports::FreePort()) return static_cast<uint16_t>(*port);
  // The fallback binds port 0, so the kernel chooses. The acceptor closes on return, which leaves
  // the port free but no longer reserved.
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

PortHolder::PortHolder() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // sin_port is still 0, so bind picks a free port and getsockname tells which. If a step fails,
  // port_ stays 0, and the destructor closes the descriptor if one was opened.
  if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::listen(fd_, 1) == 0 && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port_ = ntohs(addr.sin_port);
  }
}

PortHolder::~PortHolder() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace taskweave::test::support::http
