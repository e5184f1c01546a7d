// ReverseProxy: relays requests to one upstream host, as a standard single-host reverse proxy.
// The request keeps its method, path (joined under the target's path), query, headers (Host
// included) and body; the caller's address is appended to "X-Forwarded-For"; hop-by-hop headers
// are dropped both ways. Each request opens a new upstream connection (dial time-out 30 s, TLS
// handshake 10 s; with TLS the upstream's chain is verified by the given client context and its
// name against the target host). Any upstream failure is answered 502 with an empty body. A
// caller that goes away ends its upstream exchange.
//
// The proxy runs its upstream I/O on one thread of its own. Serve may be called from any
// thread; destroying the proxy ends the exchanges in flight (they answer 502).
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "pkg/common/httpserver/http.h"
#include "pkg/common/result/result.h"

namespace taskweave::common::httpserver {

struct ProxyOptions {
  // "http://host:port" or "https://host:port", optionally with a base path.
  std::string target;
  // Client TLS context for an https target (the proxy takes its own reference); empty: one
  // that verifies against the system's roots.
  SSL_CTX* tls = nullptr;
  std::chrono::milliseconds dialTimeout{30000};
  std::chrono::milliseconds tlsHandshakeTimeout{10000};
};

class ReverseProxy {
 public:
  static Result<std::unique_ptr<ReverseProxy>> Create(ProxyOptions options);
  ~ReverseProxy();
  ReverseProxy(const ReverseProxy&) = delete;
  ReverseProxy& operator=(const ReverseProxy&) = delete;

  // Relays the request and answers with the upstream's reply.
  void Serve(Request& request, Responder responder);
  // Serve as a handler; the proxy must outlive the server that calls it.
  AsyncHandler Handler();

 private:
  struct Impl;
  explicit ReverseProxy(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace taskweave::common::httpserver
