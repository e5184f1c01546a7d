#include "pkg/scheduler/domainscheduler/config/config.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/utils/file.h"

namespace taskweave::scheduler::domainscheduler::config {

namespace {

// The settings a TLS server and its dials need, in the file's names.
Status Validate(const DomainSchedulerConfig& c) {
  const auto& t = c.MutualTLSConfig;
  if (!t.TLSEnable) return Ok();
  const std::pair<const char*, const std::string*> required[] = {
      {"rootCAFile", &t.RootCAFile},
      {"moduleCertFile", &t.ModuleCertFile},
      {"moduleKeyFile", &t.ModuleKeyFile},
      {"serverName", &t.ServerName},
  };
  for (const auto& [name, value] : required) {
    if (value->empty()) {
      return Fail(common::gofmt::Sprintf(
          "mutualTLSConfig.%s is required when TLS is on (set \"tlsEnable\": false for plain "
          "text)",
          name));
    }
  }
  return Ok();
}

}  // namespace

Result<ConfigPtr> LoadConfig(const std::string& path) {
  auto c = std::make_shared<DomainSchedulerConfig>();
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    auto text = common::utils::ReadFile(path);
    if (!text) return Fail(std::move(text).error());
    if (auto st = common::jsoncodec::UnmarshalInto(*text, *c); !st) {
      return Fail(std::move(st).error());
    }
  }
  if (auto st = Validate(*c); !st) return Fail(std::move(st).error());
  return ConfigPtr(std::move(c));
}

Result<ConfigPtr> InitConfig(const std::string& path) {
  static std::once_flag once;
  static std::optional<Result<ConfigPtr>> loaded;
  std::call_once(once, [&] { loaded.emplace(LoadConfig(path)); });
  return *loaded;
}

}  // namespace taskweave::scheduler::domainscheduler::config
