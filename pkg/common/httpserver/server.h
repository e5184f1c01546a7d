// Server: an HTTP/1.1 server (keep-alive, pipelining, "Expect: 100-continue"; TLS when given an
// SSL_CTX; HTTP/2 beside HTTP/1.1 on the same port, cleartext when h2c is set, over TLS by ALPN
// when h2 is set) on a fixed pool
// of I/O threads, one event loop per thread. Handlers run on the I/O threads; slow work must
// answer asynchronously through the Responder.
//
// The server owns the framing of replies: a handler's Content-Length and Transfer-Encoding are
// dropped, the body length is sent, header names go out in canonical form, a Date header is
// added, and a status of 0 goes out as 200 (100-999 as given, anything else as 500).
//
// Start() binds and begins serving. Stop(drain) refuses new connections, closes idle ones (a
// connection whose next request has arrived unread is not idle: it is served), lets requests in
// flight finish until the drain deadline, then answers those still being handled with the
// drainCutStatus when one is set and closes everything (their handlers see ClientGone()). A
// Responder that outlives Stop (or the Server) is harmless: its answer is discarded.
// Start/Stop/Wait may be called from any thread; Stop is idempotent. Stop called on one of the
// server's own I/O threads only starts the shutdown (it returns false at once); Wait() then blocks
// until it has finished.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/common/httpserver/http.h"
#include "pkg/common/httpserver/router.h"
#include "pkg/common/result/result.h"

namespace taskweave::common::httpserver {

// What a reply whose body is not empty and that names no Content-Type gets.
enum class DefaultContentType {
  kNone,       // nothing
  kPlainText,  // "text/plain; charset=utf-8" (the frontend)
  kSniff,      // DetectContentType of the body (worker profile)
};

struct ServerOptions {
  // An IP address or a host name; empty: all interfaces.
  std::string address = "0.0.0.0";
  uint16_t port = 0;  // 0: a free port, see Server::Port()
  int ioThreads = 2;
  // Listen on IPv4 only (an IPv6 address then fails to bind).
  bool ipv4Only = false;
  // TLS when set: the server takes its own reference. The context is shared by connections.
  SSL_CTX* tls = nullptr;
  // HTTP/2 without TLS: by prior knowledge or by "Upgrade: h2c", beside HTTP/1.1 (plain only).
  bool h2c = false;
  // With tls: HTTP/2 for a client that offers "h2" by ALPN, HTTP/1.1 for the others. The
  // server installs its ALPN choice on the given SSL_CTX.
  bool h2 = false;
  // Reading one whole request, from its first byte (or the connection's start) to the end of
  // its body; 0: no limit.
  std::chrono::milliseconds readTimeout{0};
  // From the end of a request's header to the end of its reply, streamed or not; 0: no limit.
  std::chrono::milliseconds writeTimeout{0};
  // Reading a request's header block, from its first byte (or the connection's start) to the
  // empty line that ends it; 0: only the read time-out applies. Slow clients that never finish
  // a header are closed by it long before the read time-out.
  std::chrono::milliseconds headerReadTimeout{30000};
  // Waiting for the next request on a kept-alive connection; 0: the read time-out applies.
  std::chrono::milliseconds idleTimeout{0};
  // When Stop's drain time has run out: the status the server answers each request still
  // being handled with (its handler's later answer is dropped), so that no accepted request
  // meets a closed connection; 0: those connections are closed unanswered.
  int drainCutStatus = 0;
  std::size_t maxHeaderBytes = 1 << 20;  // over it: 431
  std::size_t maxBodyBytes = 64u << 20;  // over it: 413, before any handler runs
  DefaultContentType contentType = DefaultContentType::kNone;
  // Which requests (method, raw path) have their body streamed to the handler, which then runs
  // once the header is read (Request::TakeBody). Create with a router asks the router's
  // HandleStream routes when this is unset.
  std::function<bool(std::string_view method, std::string_view path)> streamBody;
};

class Server {
 public:
  static Result<std::unique_ptr<Server>> Create(ServerOptions options, AsyncHandler root);
  static Result<std::unique_ptr<Server>> Create(ServerOptions options,
                                                std::shared_ptr<const Router> router);
  ~Server();  // Stop(0)
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the address and starts the I/O threads; a bind error is returned.
  Status Start();
  // The bound port (after Start).
  uint16_t Port() const;
  // True when every connection ended within the drain time (nothing had to be cut off).
  bool Stop(std::chrono::milliseconds drain = std::chrono::seconds(5));
  // Blocks until Stop() has finished; then yields "http: Server closed" (or the error with
  // which Start failed).
  Status Wait();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace taskweave::common::httpserver
