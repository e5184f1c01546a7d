// The admin service: one object owns every part the module starts, as members in start order.
// Start builds them top to bottom, each with explicit references to what it uses, and logs and
// returns the first failure: the configuration, the back-end clients (repository, frontend when
// its address is set, log store, metrics store when its address is set, worker manager and the
// instance owner check), the rate limiter, the run log, the built-in functions' deployment, the
// request rules, the executors, the router, the TLS health endpoint (mutual TLS only) and the
// HTTP server. Stop ends them in reverse, bounded. The handlers reach the clients and the rules
// through services_, handed to them as they are registered. The clients' accessors (repo::Get
// and the others) are views of the running object: set at Start, cleared at Stop.
//
// One object at a time per process (the accessors are process-wide). Start and Stop from one
// thread; Port from any once Start has returned.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "pkg/admin/config/config.h"
#include "pkg/admin/fileutil/fileutil.h"
#include "pkg/admin/function/builtin.h"
#include "pkg/admin/ratelimit/ratelimit.h"
#include "pkg/admin/router/services.h"
#include "pkg/admin/service/accessor/accessor.h"
#include "pkg/admin/service/instancemanager/instancemanager.h"
#include "pkg/admin/service/logger/logger.h"
#include "pkg/admin/service/metrics/metrics.h"
#include "pkg/admin/service/repo/repo.h"
#include "pkg/common/concurrency/elastic_executor.h"
#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/httpserver/router.h"
#include "pkg/common/httpserver/server.h"
#include "pkg/common/result/result.h"
#include "pkg/common/tls/openssl_context.h"

namespace taskweave::cmd::admin::process {

class Admin {
 public:
  struct Options {
    // The configuration file (made absolute).
    std::string configPath;
    // Given: used instead of the file (tests).
    std::optional<taskweave::admin::config::Config> config;
    // The run log's settings file; none: the run log is left as it is (tests).
    std::optional<std::string> logConfigPath;
    // The environment (POD_IP).
    std::function<std::string(const char* name)> getenv;
    // The bound of each executor's threads per shard.
    std::size_t requestThreads = 32;
    std::size_t uploadThreads = 32;
  };

  explicit Admin(Options options);
  ~Admin();
  Admin(const Admin&) = delete;
  Admin& operator=(const Admin&) = delete;

  // Serving when it returns Ok. After a failure, Stop ends what was started.
  Status Start();
  // The HTTP server's port (0 before Start).
  std::uint16_t Port() const;
  // Ends the parts in reverse: the answers of requests in flight are waited for up to `drain`
  // (none: the configured write time-out), then every thread is joined. Later calls do nothing.
  void Stop(std::optional<std::chrono::milliseconds> drain = std::nullopt);

 private:
  Status StartClients();
  Status StartServer();

  Options options_;
  bool stopped_ = false;
  // In start order.
  taskweave::admin::config::Config cfg_;
  // The code package streams between the upload layer (and the built-in deployment) and the
  // repository client.
  taskweave::admin::fileutil::StreamRegistry streams_;
  std::shared_ptr<taskweave::admin::service::repo::Interface> repo_;
  std::shared_ptr<taskweave::admin::service::accessor::Interface> accessor_;
  std::shared_ptr<taskweave::admin::service::logger::Interface> logs_;
  std::shared_ptr<taskweave::admin::service::metrics::Interface> metrics_;
  std::shared_ptr<taskweave::admin::service::instancemanager::Interface> instances_;
  std::shared_ptr<taskweave::admin::service::instancemanager::InstanceOwners> owners_;
  std::unique_ptr<taskweave::admin::ratelimit::limiter> limiter_;
  std::unique_ptr<taskweave::admin::function::Deployer> builtin_;
  taskweave::admin::validator::Validator rules_;
  // What the handlers use: the clients above and the rules.
  std::optional<taskweave::admin::router::ServicesOf> services_;
  std::unique_ptr<common::concurrency::ElasticExecutor> requests_;
  std::unique_ptr<common::concurrency::ElasticExecutor> uploads_;
  std::shared_ptr<common::httpserver::Router> router_;
  common::concurrency::StopSignal healthStop_;
  std::jthread health_;
  common::tls::SslCtxPtr tls_;
  std::unique_ptr<common::httpserver::Server> server_;
  const char* serveFailure_ = "failed to serve, err: %s";
};

}  // namespace taskweave::cmd::admin::process
