/*
 * Runs the admin's listener from configuration to shutdown. gracefulServe fills a router, picks
 * the address, prepares a TLS context when the mode needs one, starts the server and blocks until
 * the stop signal. The helpers hand errors back as results; gracefulServe logs them and calls
 * hooks.exit, followed by a return because a substituted hook may come back. The router's frame
 * keeps a pointer to cfg, so the configuration must stay in place while requests can run.
 */
#include "cmd/admin/process/serve.h"

#include <cstdio>
#include <memory>
#include <thread>

#include "pkg/admin/function/handlers.h"
#include "pkg/admin/router/logs.h"
#include "pkg/admin/router/metrics.h"
#include "pkg/admin/router/relay.h"
#include "pkg/admin/router/router.h"
#include "pkg/admin/validator/validator.h"
#include "pkg/common/crypto/cipher.h"
#include "pkg/common/crypto/keystore.h"
#include "pkg/common/healthcheck/healthcheck.h"
#include "pkg/common/httpserver/server.h"
#include "pkg/common/logger/async_sink.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/timeutil/timeutil.h"
#include "pkg/common/tls/openssl_context.h"
#include "pkg/common/tls/tls.h"
#include "pkg/common/utils/file.h"
#include "pkg/common/utils/secret.h"
#include "pkg/common/utils/utils.h"

namespace taskweave::cmd::admin::process {
namespace {

namespace hs = common::httpserver;
namespace tls = common::tls;
namespace logger = common::logger;
namespace acfg = taskweave::admin::config;
namespace arouter = taskweave::admin::router;

constexpr const char* kLoopback = "127.0.0.1";

// The HTTPS key: a PEM key as it is, or one enciphered with the configuration work key.
Result<common::utils::SecretBuffer> ReadKeyFile(const std::string& path) {
  auto text = common::utils::ReadFile(path);
  if (!text) return Fail(text.error());
  common::utils::SecretBuffer content(std::move(*text));
  // The marker may stand anywhere in the text, so a PEM file with lines ahead of its key block
  // still counts as plain.
  if (content.view().find("-----BEGIN") != std::string_view::npos) return content;
  std::string_view cipher = content.view();
  // Drops line ends after the enciphered text: "abc\r\n" becomes "abc". Only the view shrinks; the
  // buffer is unchanged.
  while (!cipher.empty() && (cipher.back() == '\n' || cipher.back() == '\r')) {
    cipher.remove_suffix(1);
  }
  common::utils::SecretBuffer key(common::crypto::GetWorkKey(common::crypto::kConfigWorkKey));
  auto plain = common::crypto::Decrypt(cipher, key.view());
  if (!plain) return Fail("failed to decipher the key file " + path + ": " + plain.error().Text());
  return common::utils::SecretBuffer(std::move(*plain));
}

Result<tls::SslCtxPtr> HTTPSContext(const acfg::Server& s) {
  auto cert = common::utils::ReadFile(s.CertFile);
  if (!cert) return Fail(cert.error());
  auto key = ReadKeyFile(s.KeyFile);
  if (!key) return Fail(key.error());
  std::string keyPem(key->view());
  tls::TLSConfig c = tls::NewTLSConfig({tls::WithCertsContent(*cert, keyPem)});
  // The copy of the private key is wiped as soon as the TLS configuration has been built from it,
  // before any return below.
  common::utils::Cleanse(keyPem);
  // NewTLSConfig returns a configuration and not a Result, so an unusable pair has to be detected
  // by a missing or empty certificate.
  if (c.Certificates.empty() || c.Certificates.front().Empty()) {
    return Fail("no usable certificate and key in " + s.CertFile + " and " + s.KeyFile);
  }
  return tls::NewServerContext(c);
}

Result<tls::SslCtxPtr> MutualTLSContext(const tls::MutualTLSConfig& m) {
  tls::TLSConfig c = tls::NewTLSConfig(tls::BuildServerTLSConfOpts(m));
  if (c.Certificates.empty() || c.Certificates.front().Empty()) {
    return Fail("no usable certificate and key in " + m.ModuleCertFile + " and " +
                m.ModuleKeyFile);
  }
  // Without a client CA there is nothing to verify client certificates against, so this mode does
  // not start.
  if (c.ClientCAs == nullptr) return Fail("no client CA in " + m.RootCAFile);
  return tls::NewServerContext(c);
}

}  // namespace

ServeHooks DefaultServeHooks() {
  ServeHooks h;
  h.getenv = common::utils::GetEnv;
  // std::_Exit runs no destructors or atexit handlers and need not flush streams, so the log, its
  // sinks and stdio are flushed by hand first.
  h.exit = [](int status) {
    (void)logger::GetLogger().Sync();
    logger::FlushAsyncSinks();
    std::fflush(nullptr);
    std::_Exit(status);
  };
  return h;
}

void gracefulServe(const acfg::Config& cfg, std::optional<common::concurrency::StopSignal> stop,
                   const ServeHooks& hooks) {
  auto& log = logger::GetLogger();
  // Without a signal nothing could end the wait below, so nothing is started.
  if (!stop) {
    log.Errorf("stop chan is nil");
    return;
  }
  taskweave::admin::validator::InitValidator(cfg.Serving.WriteTimeout);

  auto engine = std::make_shared<hs::Router>(hs::RouterProfile::kRest);
  engine->Use(arouter::Recovery());
  arouter::Frame frame = arouter::ProcessFrame();
  frame.config = &cfg;
  arouter::Handlers handlers = taskweave::admin::function::Handlers();
  arouter::RegisterLogs(handlers);
  arouter::RegisterMetrics(handlers);
  handlers.merge(arouter::RelayHandlers());
  arouter::Init(*engine, frame, handlers);

  std::string ip = hooks.getenv("POD_IP");
  // Tested before POD_IP, so without apps the address is loopback even if POD_IP is 10.0.0.7. Apps
  // itself must not be null.
  if (cfg.Apps->Empty()) {
    log.Warnf("no app credentials configured: serving on %s only", kLoopback);
    ip = kLoopback;
  } else if (ip.empty()) {
    log.Warnf("POD_IP is not set: serving on %s only", kLoopback);
    ip = kLoopback;
  }

  hs::ServerOptions so;
  so.address = ip;
  so.port = static_cast<std::uint16_t>(cfg.Serving.Port);
  so.ioThreads = 2;
  so.ipv4Only = true;
  // Mebibytes to bytes: 1 gives 1048576, and 0 selects 320, which gives 335544320. The 64-bit
  // operand keeps the shift from overflowing at such sizes.
  so.maxBodyBytes =
      (cfg.Serving.MaxBodyMiB == 0 ? std::uint64_t(320) : cfg.Serving.MaxBodyMiB) << 20;
  so.readTimeout = std::chrono::seconds(cfg.Serving.ReadTimeout);
  so.writeTimeout = std::chrono::seconds(cfg.Serving.WriteTimeout);

  // Mutual TLS takes precedence over HTTPSEnable. The mode also fixes the text used for each
  // failure below and for the closing message.
  const bool mutual = cfg.TLSEnable();
  const char* failure = mutual ? "failed to start tls server, err: %s" : "failed to serve, err: %s";
  tls::SslCtxPtr ctx;
  std::jthread health;
  if (mutual) {
    const tls::MutualTLSConfig& m = *cfg.MutualTLS;
    common::healthcheck::Options ho;
    ho.port = cfg.HealthPort();
    ho.stop = *stop;
    // Captures copies, so the thread does not depend on these locals. A jthread joins when
    // destroyed, so returning waits for the health endpoint, which therefore shares the stop
    // signal.
    health = std::jthread([ip, m, ho] {
      (void)common::healthcheck::StartServeTLS(ip, m.ModuleCertFile, m.ModuleKeyFile, nullptr, ho);
    });
    auto made = MutualTLSContext(m);
    if (!made) {
      log.Errorf(failure, made.error().Text());
      hooks.exit(1);
      return;
    }
    ctx = std::move(*made);
  } else if (cfg.Serving.HTTPSEnable) {
    auto made = HTTPSContext(cfg.Serving);
    if (!made) {
      log.Errorf(failure, made.error().Text());
      hooks.exit(1);
      return;
    }
    ctx = std::move(*made);
  }
  // A borrowed pointer, null for plain HTTP. ctx is declared before server and so outlives it.
  so.tls = ctx.get();

  auto server = hs::Server::Create(std::move(so), std::shared_ptr<const hs::Router>(engine));
  if (!server) {
    log.Errorf(failure, server.error().Text());
    hooks.exit(1);
    return;
  }
  if (auto st = (*server)->Start(); !st) {
    log.Errorf(failure, st.error().Text());
    hooks.exit(1);
    return;
  }
  log.Infof("admin service listening on %s:%d", ip, (*server)->Port());

  stop->Wait();
  if (!(*server)->Stop(std::chrono::seconds(cfg.Serving.WriteTimeout))) {
    log.Errorf("failed to shutdown server, err: %s", "context deadline exceeded");
  }
  // Logged at error level after an orderly stop too, for example "failed to serve, err: http:
  // Server closed".
  auto ended = (*server)->Wait();
  log.Errorf(failure, ended ? std::string("http: Server closed") : ended.error().Text());
}

}  // namespace taskweave::cmd::admin::process
