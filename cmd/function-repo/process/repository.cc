// The function-repo module's start, top to bottom, and its stop in reverse.
#include "cmd/function-repo/process/repository.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "pkg/common/logger/log.h"
#include "pkg/function-repository/etcd/etcd.h"
#include "pkg/function-repository/router/router.h"
#include "pkg/function-repository/service/cron.h"

namespace taskweave::cmd::function_repo::process {

namespace repo = taskweave::function_repository;
using common::logger::GetLogger;

Repository::Repository(RepositoryOptions options) : options_(std::move(options)) {}

// Also ends what a failed Start left running; after an explicit Stop it finds nothing more to end.
Repository::~Repository() { Stop(std::chrono::milliseconds(0)); }

Status Repository::Start() {
  // 1: the run log.
  if (auto st = common::logger::InitRunLogByParam(options_.logConfigPath, "function-repository");
      !st) {
    // Goes to standard output because the run log it would belong in could not be set up.
    std::printf("failed to init run logger, logConfigPath: %s, error: %s\n",
                options_.logConfigPath.c_str(), st.error().Text().c_str());
    std::printf("failed to init components, error: %s\n", st.error().Text().c_str());
    return st;
  }
  const auto& log = GetLogger();

  // 2: the configuration.
  auto cfg = repo::config::ReadConfig(options_.configPath);
  if (!cfg) {
    log.Errorf("failed to init config, error: %s", cfg.error().Text());
    return Fail(std::move(cfg.error()));
  }
  // Moved into the member first: the view and the later parts are given the member's address,
  // which stays valid until Stop.
  config_ = std::move(*cfg);
  repo::config::ViewConfig(&*config_);

  // 3-5: the etcd client, the metadata store over it, the package store.
  auto storageFailed = [&log](const Error& err) {
    // A second, general line after the one that names the failed part; both storage failures end
    // in it.
    log.Errorf("failed to init storage, error: %s", err.Text());
    return Fail(err);
  };
  auto cli = repo::etcd::NewClient(*config_);
  if (!cli) {
    log.Errorf("failed to new etcd client, error: %s", cli.error().Text());
    return storageFailed(cli.error());
  }
  etcd_ = std::move(*cli);
  store_ = repo::storage::NewStorage(*etcd_);
  repo::storage::ViewStorage(store_.get());
  auto packages = repo::pkgstore::Build(*config_);
  if (!packages) {
    log.Errorf("failed to init pkgstore, error: %s", packages.error().Text());
    return storageFailed(packages.error());
  }
  packages_ = std::move(*packages);
  // Built from the members and not from the locals above, so Stop has to drop parts_ before the
  // stores and the configuration.
  parts_.emplace(*config_, store_, *packages_);

  // 6: the daily clean-up beside the server.
  timers_.Start();
  repo::service::CronOptions cron;
  cron.timers = &timers_;
  cron.parts = &*parts_;
  // The thread copies the stop signal and the options, but the options point at timers_ and
  // parts_. Stop therefore joins it before it touches either.
  cron_ = std::jthread([stop = cronStop_, cron] { repo::service::CRON(stop, cron); });

  // 7: the REST API.
  const char* pod = std::getenv("POD_IP");
  // Without POD_IP the host is empty, so port 8080 gives ":8080".
  const std::string address =
      std::string(pod != nullptr ? pod : "") + ":" + std::to_string(config_->Server.Port);
  // Printed before the listen, so this line appears even when the port turns out to be taken.
  std::printf("starting router at %s ...\n", address.c_str());
  std::fflush(stdout);
  repo::router::RouterOptions routes;
  routes.engine = repo::router::EngineOptionsFromConfig(*config_);
  routes.engine.parts = &*parts_;
  routes.logConfigPath = options_.logConfigPath;
  engine_ = repo::router::RegHandlers(routes);
  if (auto st = engine_->Start(address); !st) {
    log.Errorf("failed to listen on %s: %s", address, st.error().Text());
    // With the engine gone, Port() stays 0 and Stop skips the grace exit for an API that never
    // served.
    engine_.reset();
    return st;
  }
  return Ok();
}

void Repository::Stop(std::chrono::milliseconds deadline) {
  // The API goes first, since its requests use every part ended below.
  if (engine_) {
    engine_->GraceExit(deadline);
    engine_.reset();
  }
  (void)cronStop_.Stop();
  // Joined while the timers and the stores still exist, because a run in progress may need them.
  // After a second Stop the thread is no longer joinable.
  if (cron_.joinable()) cron_.join();
  timers_.Stop();
  parts_.reset();
  packages_.reset();
  if (store_) {
    // The process-wide view is cleared before the store is released, so it never points at a
    // destroyed one.
    repo::storage::ClearStorageView(store_.get());
    store_.reset();
  }
  etcd_.reset();
  if (config_) {
    repo::config::ClearConfigView(&*config_);
    config_.reset();
  }
}

uint16_t Repository::Port() const { return engine_ ? engine_->Port() : 0; }

}  // namespace taskweave::cmd::function_repo::process
