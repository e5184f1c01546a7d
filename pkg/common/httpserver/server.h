// Server: an HTTP/1.1 server (keep-alive, "Expect: 100-continue"; TLS when given an SSL_CTX;
// a body over maxBodyBytes answers 413, headers over maxHeaderBytes 431) on a fixed pool of I/O
// threads. Handlers run on the I/O threads; slow work must answer asynchronously through the
// Responder. Start() binds and begins serving; Stop(drain) refuses new connections, closes idle
// ones, lets requests in flight finish until the drain deadline, then closes everything.
// Start/Stop/Wait may be called from any thread; Stop is idempotent.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "pkg/common/httpserver/http.h"
#include "pkg/common/httpserver/router.h"
#include "pkg/common/result/result.h"

namespace taskweave::common::httpserver {

struct ServerOptions {
  std::string address = "0.0.0.0";  // an IP address
  uint16_t port = 0;                // 0: a free port, see Server::Port()
  int ioThreads = 2;
  // TLS when set: the server takes its own reference. The context is shared by connections.
  SSL_CTX* tls = nullptr;
  // A connection idle (or a request arriving) longer than this is closed; 0: no time-out.
  std::chrono::milliseconds idleTimeout{0};
  std::size_t maxHeaderBytes = 1 << 20;
  std::size_t maxBodyBytes = 64u << 20;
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
  void Stop(std::chrono::milliseconds drain = std::chrono::seconds(5));
  // Blocks until Stop() has finished.
  void Wait();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace taskweave::common::httpserver
