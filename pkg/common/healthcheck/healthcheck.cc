#include "pkg/common/healthcheck/healthcheck.h"

#include "pkg/common/logger/log.h"
#include "pkg/common/tls/tls.h"

namespace taskweave::common::healthcheck {
namespace {

Result<tls::SslCtxPtr> PlatformContext(const std::string& certFile, const std::string& keyFile) {
  tls::TLSConfig config = tls::NewTLSConfig({
      tls::WithClientAuth(tls::ClientAuthType::kNoClientCert),
      tls::WithCertsByEncryptedKey(certFile, keyFile),
  });
  // An unreadable or undecryptable key leaves an empty certificate: such a server could only
  // fail every handshake, so refuse to start.
  if (config.Certificates.empty() || config.Certificates.front().Empty()) {
    return Fail("no usable certificate and key in " + certFile + " and " + keyFile);
  }
  return tls::NewServerContext(config);
}

}  // namespace

void HealthCheck(const httpserver::Request&, httpserver::Response&) {}

Result<std::unique_ptr<HealthServer>> HealthServer::Start(const std::string& ip,
                                                          const std::string& certFile,
                                                          const std::string& keyFile,
                                                          httpserver::Handler handler,
                                                          const Options& options) {
  auto ctx = options.tlsContext ? options.tlsContext(certFile, keyFile)
                                : PlatformContext(certFile, keyFile);
  if (!ctx) return Fail(ctx.error());
  auto router = std::make_shared<httpserver::Router>();
  router->Handle("GET", "/healthz",
                 handler ? std::move(handler) : httpserver::Handler(HealthCheck));
  httpserver::ServerOptions so;
  so.address = ip;
  so.port = options.port;
  so.ioThreads = 1;
  so.tls = ctx->get();  // the server keeps its own reference
  auto server =
      httpserver::Server::Create(std::move(so), std::shared_ptr<const httpserver::Router>(router));
  if (!server) return Fail(server.error());
  if (auto st = (*server)->Start(); !st) return Fail(st.error());
  return std::unique_ptr<HealthServer>(new HealthServer(std::move(*server)));
}

Status StartServeTLS(const std::string& ip, const std::string& certFile, const std::string& keyFile,
                     httpserver::Handler handler, const Options& options) {
  auto server = HealthServer::Start(ip, certFile, keyFile, std::move(handler), options);
  if (!server) {
    logger::GetLogger().Errorf("failed to start health check server %s", server.error());
    return Fail(server.error());
  }
  if (options.stop) {
    // The drain runs here, on the serving task: whoever closes the stop signal (the signal
    // thread, say) is not held for it.
    options.stop->Wait();
    (*server)->Stop(kStopDrain);
  }
  (void)(*server)->Wait();  // serving ended by Stop: not an error here
  return Ok();
}

}  // namespace taskweave::common::healthcheck
