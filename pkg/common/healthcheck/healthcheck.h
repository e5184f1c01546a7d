// The TLS health endpoint: GET "/healthz" on <ip>:8090, answered by the given handler or by the
// default one (status 200, empty body). Other methods on that path are refused with 405.
// The TLS configuration has the platform's base settings, no client certificate, and the
// certificate whose key file holds the key as a value under the configuration work key. A key
// file that cannot be read or decrypted refuses the start (a server without a certificate could
// only fail every handshake).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/httpserver/http.h"
#include "pkg/common/httpserver/server.h"
#include "pkg/common/result/result.h"
#include "pkg/common/tls/openssl_context.h"

namespace taskweave::common::healthcheck {

inline constexpr uint16_t kHealthPort = 8090;
// How long a stop lets requests in flight finish.
inline constexpr std::chrono::milliseconds kStopDrain{5000};

struct Options {
  uint16_t port = kHealthPort;
  // Builds the server's TLS context from the certificate and key files; empty: the platform's
  // configuration (see above).
  std::function<Result<tls::SslCtxPtr>(const std::string& certFile, const std::string& keyFile)>
      tlsContext;
  // When set, serving ends (successfully) once it closes: the serving task then stops the
  // server, letting requests in flight finish within kStopDrain.
  std::optional<concurrency::StopSignal> stop;
};

// The default handler: writes nothing, so the reply is 200 with an empty body.
void HealthCheck(const httpserver::Request& request, httpserver::Response& response);

// A started health endpoint; Stop() ends it.
class HealthServer {
 public:
  static Result<std::unique_ptr<HealthServer>> Start(const std::string& ip,
                                                     const std::string& certFile,
                                                     const std::string& keyFile,
                                                     httpserver::Handler handler,
                                                     const Options& options = {});
  uint16_t Port() const { return server_->Port(); }
  void Stop(std::chrono::milliseconds drain = kStopDrain) { server_->Stop(drain); }
  // Blocks until stopped; yields why serving ended ("http: Server closed" after Stop).
  Status Wait() { return server_->Wait(); }

 private:
  explicit HealthServer(std::unique_ptr<httpserver::Server> s) : server_(std::move(s)) {}
  std::unique_ptr<httpserver::Server> server_;
};

// Serves until the server stops (or options.stop closes). A failure to build the TLS context or
// to listen logs "failed to start health check server %s" and is returned.
Status StartServeTLS(const std::string& ip, const std::string& certFile, const std::string& keyFile,
                     httpserver::Handler handler = nullptr, const Options& options = {});

}  // namespace taskweave::common::healthcheck
