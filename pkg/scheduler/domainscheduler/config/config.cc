/*
 * Loads the configuration by decoding the file over a default record and then checking the TLS
 * settings, and keeps the first outcome for the process.
 */
#include "pkg/scheduler/domainscheduler/config/config.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/utils/file.h"
#include "pkg/scheduler/config/config.h"

namespace taskweave::scheduler::domainscheduler::config {

Result<ConfigPtr> LoadConfig(const std::string& path) {
  auto c = std::make_shared<DomainSchedulerConfig>();
  std::error_code ec;
  // With an error code, exists returns false instead of throwing, so a path that cannot be
  // examined counts as absent.
  if (std::filesystem::exists(path, ec)) {
    auto text = common::utils::ReadFile(path);
    if (!text) return Fail(std::move(text).error());
    if (auto st = common::jsoncodec::UnmarshalInto(*text, *c); !st) {
      return Fail(std::move(st).error());
    }
  }
  if (auto st = scheduler::config::CheckMutualTLS(c->MutualTLSConfig); !st) {
    return Fail(std::move(st).error());
  }
  return ConfigPtr(std::move(c));
}

Result<ConfigPtr> InitConfig(const std::string& path) {
  static std::once_flag once;
  static std::optional<Result<ConfigPtr>> loaded;
  // Concurrent first callers wait here until the load ends, so loaded is set below.
  std::call_once(once, [&] { loaded.emplace(LoadConfig(path)); });
  return *loaded;
}

}  // namespace taskweave::scheduler::domainscheduler::config
