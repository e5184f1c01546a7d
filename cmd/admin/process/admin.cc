/*
 * Brings the admin service up in one thread and takes it down again. Start loads the
 * configuration, makes the back-end clients and what depends on them, and StartServer then wires
 * the handlers to those clients and opens the port. A request goes from the server through the
 * router to a handler, which finds its client in services_. Much of this wiring is raw pointers
 * into the object's own members, so the order in Stop matters as much as the order in Start. Stop
 * is final: stopped_ is not cleared again.
 */
#include "cmd/admin/process/admin.h"

#include <filesystem>
#include <system_error>

#include "pkg/admin/function/handlers.h"
#include "pkg/admin/router/layers.h"
#include "pkg/admin/router/logs.h"
#include "pkg/admin/router/metrics.h"
#include "pkg/admin/router/relay.h"
#include "pkg/admin/router/router.h"
#include "pkg/admin/validator/validator.h"
#include "pkg/common/crypto/cipher.h"
#include "pkg/common/crypto/keystore.h"
#include "pkg/common/healthcheck/healthcheck.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/ratelimit/ratelimit.h"
#include "pkg/common/timeutil/timeutil.h"
#include "pkg/common/tls/openssl_context.h"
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
namespace aservice = taskweave::admin::service;
namespace aratelimit = taskweave::admin::ratelimit;
using common::concurrency::ElasticExecutor;

constexpr const char* kLoopback = "127.0.0.1";

// The HTTPS key: a PEM key as it is, or one enciphered with the configuration work key.
Result<common::utils::SecretBuffer> ReadKeyFile(const std::string& path) {
  auto text = common::utils::ReadFile(path);
  if (!text) return Fail(text.error());
  common::utils::SecretBuffer content(std::move(*text));
  // The marker anywhere in the text makes it a PEM file, returned whole; a file without it is
  // taken as cipher text.
  if (content.view().find("-----BEGIN") != std::string_view::npos) return content;
  std::string_view cipher = content.view();
  // A line end at the end of the file is not part of the cipher text: "abc\r\n" becomes "abc".
  // Only the view shrinks; content still owns the bytes and must live until Decrypt is done.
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
  // The options take the key as a string, so this is a second copy outside the SecretBuffer. It is
  // wiped by hand as soon as the configuration is built from it.
  std::string keyPem(key->view());
  tls::TLSConfig c = tls::NewTLSConfig({tls::WithCertsContent(*cert, keyPem)});
  common::utils::Cleanse(keyPem);
  // NewTLSConfig returns no error of its own; a certificate and key it could not use show up here
  // as a missing or empty entry.
  if (c.Certificates.empty() || c.Certificates.front().Empty()) {
    return Fail("no usable certificate and key in " + s.CertFile + " and " + s.KeyFile);
  }
  return tls::NewServerContext(c);
}

Result<tls::SslCtxPtr> MutualTLSContext(const tls::MutualTLSConfig& m) {
  tls::TLSConfig c = tls::NewTLSConfig(tls::BuildServerTLSConfOpts(m));
  if (c.Certificates.empty() || c.Certificates.front().Empty()) {
    return Fail("no usable certificate and key in " + m.ModuleCertFile + " and " + m.ModuleKeyFile);
  }
  // Without a client CA there is nothing to check the callers' certificates against, so the start
  // fails instead of going on.
  if (c.ClientCAs == nullptr) return Fail("no client CA in " + m.RootCAFile);
  return tls::NewServerContext(c);
}

// The given configuration, else the file at the path made absolute; its "invokeLimit" handed to
// the invoke limiter's settings.
Result<acfg::Config> ReadConfig(const std::string& path, const std::optional<acfg::Config>& given) {
  // A given configuration skips the file altogether, but both kinds pass through InitLimitConfig
  // below, so the invoke limiter is set up either way.
  std::optional<acfg::Config> c = given;
  if (!c) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(path, ec);
    if (ec) return Fail(ec.message());
    auto loaded = acfg::LoadConfig(abs.string());
    if (!loaded) return Fail(loaded.error());
    c = std::move(*loaded);
  }
  common::ratelimit::InitLimitConfig(c->InvokeLimit);
  return std::move(*c);
}

}  // namespace

// The process environment is the fallback only; a caller's own getenv decides what POD_IP reads
// as.
Admin::Admin(Options options) : options_(std::move(options)) {
  if (!options_.getenv) options_.getenv = common::utils::GetEnv;
}

// Covers an object whose Start failed or whose owner never called Stop, without waiting for
// requests in flight. After an explicit Stop it does nothing.
Admin::~Admin() { Stop(std::chrono::milliseconds(0)); }

// Also 0 after Stop and after a failed start, as server_ is empty then.
std::uint16_t Admin::Port() const { return server_ ? server_->Port() : 0; }

// A failure returns at once and leaves the parts made so far in place; Stop copes with any subset
// of them.
Status Admin::Start() {
  auto& log = logger::GetLogger();
  auto cfg = ReadConfig(options_.configPath, options_.config);
  if (!cfg) {
    log.Errorf("failed to init config, path: %s, err: %s", options_.configPath, cfg.error().Text());
    return Fail(cfg.error());
  }
  // Stored before anything is built from it: the router's frame later keeps a pointer to cfg_, so
  // it must stay in place while requests are served.
  cfg_ = std::move(*cfg);
  if (auto st = StartClients(); !st) {
    log.Errorf("failed to init service, err: %s", st.error().Text());
    return st;
  }
  const auto& r = cfg_.RateLimits;
  limiter_ = std::make_unique<aratelimit::limiter>(
      aratelimit::Values{r.LoginWeight, r.LogoutWeight, r.CreateWeight, r.DeleteWeight,
                         r.UpdateWeight, r.QueryWeight, r.InvokeWeight, r.LogQueryWeight,
                         r.DailyTokenOfTenant, r.ConcurrentTokenOfTenant, r.TotalConcurrentToken},
      common::concurrency::TimerService::Default());
  if (options_.logConfigPath) {
    if (auto st = logger::InitRunLogByParam(*options_.logConfigPath, "admin"); !st) {
      log.Errorf("failed to init run log, log config path: %s, err: %s", *options_.logConfigPath,
                 st.error().Text());
      return st;
    }
  }
  taskweave::admin::function::Deployer::Options d;
  d.packageDir = cfg_.PackageDir;
  d.writeTimeout = cfg_.Serving.WriteTimeout;
  // The deployer gets a bare pointer to the repository client, which is why Stop ends and destroys
  // builtin_ before it resets repo_.
  d.repo = [repo = repo_.get()] { return repo; };
  d.streams = &streams_;
  builtin_ = std::make_unique<taskweave::admin::function::Deployer>(std::move(d));
  builtin_->Run();
  return StartServer();
}

// The back-end clients, in this order; each one's failure is logged with its own line. The
// accessors are set as each is made.
Status Admin::StartClients() {
  auto& log = logger::GetLogger();
  repo_ = aservice::repo::New(cfg_, streams_);
  aservice::repo::SetForTest(repo_);
  // This client and the metrics one are made only when their address is set. Otherwise the pointer
  // stays null and is passed on as null to services_.
  if (!cfg_.Services.FunctionAccessor.Addr.empty()) {
    accessor_ = aservice::accessor::New(cfg_);
    aservice::accessor::SetForTest(accessor_);
  }
  logs_ = aservice::logger::New(cfg_);
  aservice::logger::SetForTest(logs_);
  if (!cfg_.Services.Metrics.Addr.empty()) {
    metrics_ = aservice::metrics::New(cfg_);
    aservice::metrics::SetForTest(metrics_);
  }
  instances_ = aservice::instancemanager::New(cfg_);
  aservice::instancemanager::SetForTest(instances_);
  // The one step here that can fail. The accessors above are already set by then, and Stop clears
  // them.
  auto owners = aservice::instancemanager::NewOwners(cfg_);
  if (!owners) {
    log.Errorf("failed to init instance manager service, err: %s", owners.error().Text());
    return Fail(owners.error());
  }
  owners_ = std::move(*owners);
  aservice::instancemanager::SetOwnersForTest(owners_);
  return Ok();
}

// The request rules, the executors, the router, the health endpoint (mutual TLS), the TLS
// context and the server, bound and serving.
Status Admin::StartServer() {
  auto& log = logger::GetLogger();
  // The rules are filled in before services_ is built on them, and so before a handler can use
  // them.
  taskweave::admin::validator::InitValidator(rules_, cfg_.Serving.WriteTimeout);
  // The clients are handed over as bare pointers, so services_ keeps none of them alive. Stop
  // calls Clear on it before the clients are reset.
  services_.emplace(arouter::ServicesOf::Clients{repo_.get(), accessor_.get(), logs_.get(),
                                                 metrics_.get(), instances_.get(), owners_.get()},
                    rules_);
  // Bounded: at most this many threads per shard, more chains wait in the shard's queue (an
  // upload's body then waits unread).
  requests_ = std::make_unique<ElasticExecutor>(
      ElasticExecutor::Options{.maxThreads = options_.requestThreads});
  // Uploads have threads of their own, so slow ones that fill this executor leave the threads for
  // other requests free.
  uploads_ = std::make_unique<ElasticExecutor>(
      ElasticExecutor::Options{.maxThreads = options_.uploadThreads});

  router_ = std::make_shared<hs::Router>(hs::RouterProfile::kRest);
  // Added before Init registers the routes.
  router_->Use(arouter::Recovery());
  // The frame points at members of this object: they must outlive the requests served through the
  // router. Stop therefore ends the server first and resets the executors and the limiter later.
  arouter::Frame frame;
  frame.config = &cfg_;
  frame.limiter = limiter_.get();
  frame.invokeLimiter = &common::ratelimit::GetInvokeLimiter();
  frame.executor = requests_.get();
  frame.uploads = uploads_.get();
  frame.nowMillis = common::timeutil::NowUnixMillisecond;
  frame.streams = &streams_;
  arouter::Handlers handlers = taskweave::admin::function::Handlers(*services_);
  arouter::RegisterLogs(handlers, *services_);
  arouter::RegisterMetrics(handlers, *services_);
  handlers.merge(arouter::RelayHandlers(*services_));
  arouter::Init(*router_, frame, handlers);

  // The credentials are checked first, so with no apps configured the service stays on loopback
  // even when POD_IP is set.
  std::string ip = options_.getenv("POD_IP");
  if (cfg_.Apps->Empty()) {
    log.Warnf("no app credentials configured: serving on %s only", kLoopback);
    ip = kLoopback;
  } else if (ip.empty()) {
    log.Warnf("POD_IP is not set: serving on %s only", kLoopback);
    ip = kLoopback;
  }

  hs::ServerOptions so;
  so.address = ip;
  so.port = static_cast<std::uint16_t>(cfg_.Serving.Port);
  so.ioThreads = 2;
  so.ipv4Only = true;
  // MiB to bytes, with 0 standing for 320 MiB, which is 335544320 bytes. The 64-bit operand keeps
  // the shift from overflowing: 4096 MiB is 4294967296, one more than 32 bits can hold.
  so.maxBodyBytes = (cfg_.Serving.MaxBodyMiB == 0 ? std::uint64_t(320) : cfg_.Serving.MaxBodyMiB)
                    << 20;
  so.readTimeout = std::chrono::seconds(cfg_.Serving.ReadTimeout);
  so.writeTimeout = std::chrono::seconds(cfg_.Serving.WriteTimeout);

  const bool mutual = cfg_.TLSEnable();
  // Kept in a member because Stop logs the end of the server with the same wording.
  serveFailure_ = mutual ? "failed to start tls server, err: %s" : "failed to serve, err: %s";
  if (mutual) {
    const tls::MutualTLSConfig& m = *cfg_.MutualTLS;
    common::healthcheck::Options ho;
    ho.port = cfg_.HealthPort();
    ho.stop = healthStop_;
    // The thread gets its own copies of ip, m and ho. It starts before the certificate is checked
    // below, so even a failed start can leave it running until Stop signals and joins it.
    health_ = std::jthread([ip, m, ho] {
      (void)common::healthcheck::StartServeTLS(ip, m.ModuleCertFile, m.ModuleKeyFile, nullptr, ho);
    });
    auto made = MutualTLSContext(m);
    if (!made) {
      log.Errorf(serveFailure_, made.error().Text());
      return Fail(made.error());
    }
    tls_ = std::move(*made);
  } else if (cfg_.Serving.HTTPSEnable) {
    auto made = HTTPSContext(cfg_.Serving);
    if (!made) {
      log.Errorf(serveFailure_, made.error().Text());
      return Fail(made.error());
    }
    tls_ = std::move(*made);
  }
  // Null means plain HTTP. The server gets a bare pointer, so tls_ has to outlive it.
  so.tls = tls_.get();

  auto server = hs::Server::Create(std::move(so), std::shared_ptr<const hs::Router>(router_));
  if (!server) {
    log.Errorf(serveFailure_, server.error().Text());
    return Fail(server.error());
  }
  server_ = std::move(*server);
  if (auto st = server_->Start(); !st) {
    log.Errorf(serveFailure_, st.error().Text());
    // Dropped so that Port returns 0 and Stop does not try to shut down a server that never
    // served.
    server_.reset();
    return st;
  }
  // The port is asked of the server, since a configured port of 0 leaves the choice to the system.
  log.Infof("admin service listening on %s:%d", ip, server_->Port());
  return Ok();
}

// Callers first, then what serves them: the server, the health thread, the executors, the built-in
// deployment and at last the clients. Each part is tested before use, as Start may have ended
// early.
void Admin::Stop(std::optional<std::chrono::milliseconds> drain) {
  if (stopped_) return;
  stopped_ = true;
  auto& log = logger::GetLogger();
  if (server_) {
    // With no drain given, a WriteTimeout of 1 waits up to one second; the destructor passes 0.
    // Running out of time is logged, and the teardown goes on.
    if (!server_->Stop(drain.value_or(std::chrono::seconds(cfg_.Serving.WriteTimeout)))) {
      log.Errorf("failed to shutdown server, err: %s", "context deadline exceeded");
    }
    auto ended = server_->Wait();
    log.Errorf(serveFailure_, ended ? std::string("http: Server closed") : ended.error().Text());
    server_.reset();
  }
  // Only now, with the server gone, is nothing using the context through its bare pointer.
  tls_.reset();
  // The signal has to come before the join, which would otherwise wait for a health server that
  // nobody told to end.
  healthStop_.Stop();
  if (health_.joinable()) health_.join();
  router_.reset();
  // The chains still queued run (their answers go nowhere), then every thread is joined.
  if (uploads_) uploads_->Stop();
  if (requests_) requests_->Stop();
  // Ended while repo_ still exists, because its callback hands out that pointer.
  if (builtin_) builtin_->Stop();
  builtin_.reset();
  // The clients go before the limiter: a call still in flight ends with an error as its client
  // goes, and its answer gives the limiter its tokens back; such an answer finds no client in
  // the handlers' services any more.
  if (services_) services_->Clear();
  // The process-wide accessors are emptied before the members are reset, so none of them still
  // hands out a client that is about to go.
  aservice::instancemanager::SetOwnersForTest(nullptr);
  aservice::instancemanager::SetForTest(nullptr);
  aservice::metrics::SetForTest(nullptr);
  aservice::logger::SetForTest(nullptr);
  aservice::accessor::SetForTest(nullptr);
  aservice::repo::SetForTest(nullptr);
  owners_.reset();
  instances_.reset();
  metrics_.reset();
  logs_.reset();
  accessor_.reset();
  repo_.reset();
  limiter_.reset();
  uploads_.reset();
  requests_.reset();
  services_.reset();
}

}  // namespace taskweave::cmd::admin::process
