// The function-repo module as one object: it owns every part the module starts, as members in
// start order (configuration, etcd client, metadata store, package store, the daily clean-up on
// its timer service, the REST API's engine), builds them in Start with explicit references to
// what each uses, and ends them in reverse in Stop. The clean-up and every request reach the
// configuration and the stores through parts_ (server::Parts), handed to them at start. The
// process-wide accessors config::GetConfig and storage::DB are views of the running object's
// members, set as each part starts and cleared at Stop; nothing of the module reads them.
//
// One Repository runs in a process at a time. Start, Port, Stop and the destructor are called
// from one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/concurrency/timer_service.h"
#include "pkg/common/etcd3/client.h"
#include "pkg/common/result/result.h"
#include "pkg/function-repository/config/config.h"
#include "pkg/function-repository/pkgstore/pkgstore.h"
#include "pkg/function-repository/server/server.h"
#include "pkg/function-repository/storage/storage.h"

namespace taskweave::cmd::function_repo::process {

struct RepositoryOptions {
  std::string configPath;
  std::string logConfigPath;
};

class Repository {
 public:
  explicit Repository(RepositoryOptions options);
  ~Repository();  // Stop with no grace time
  Repository(const Repository&) = delete;
  Repository& operator=(const Repository&) = delete;

  // The run log, the configuration, the etcd client, the metadata store, the package store,
  // the clean-up, then the REST API serving on POD_IP and the configured port. Each failure is
  // logged with its text and returned; the parts started so far run until Stop.
  Status Start();
  // Ends the parts in reverse order of their start: the API stops accepting and lets requests
  // in flight finish within the deadline, the clean-up ends after a run in progress. Idempotent.
  void Stop(std::chrono::milliseconds deadline);

  // The API's port once Start has bound it (0 before).
  uint16_t Port() const;

 private:
  RepositoryOptions options_;
  std::optional<function_repository::config::Configs> config_;
  std::optional<common::etcd3::EtcdClient> etcd_;
  std::shared_ptr<const function_repository::storage::GeneratedKV> store_;
  std::optional<function_repository::pkgstore::Components> packages_;
  std::optional<function_repository::server::PartsOf> parts_;
  common::concurrency::TimerService timers_;
  common::concurrency::StopSignal cronStop_;
  std::jthread cron_;
  std::unique_ptr<function_repository::server::Engine> engine_;
};

}  // namespace taskweave::cmd::function_repo::process
