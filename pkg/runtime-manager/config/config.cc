/*
 * Reads the runtime manager's JSON settings, shares one loaded copy across the process and checks
 * the settings before use. LoadConfig logs the cause of a failure, while GetConfig hands its
 * callers only a general error. CheckRuntimeConfig is a separate step that neither of them runs.
 */
#include "pkg/runtime-manager/config/config.h"

#include "pkg/common/concurrency/once.h"
#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/jsoncodec/instantiate.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/utils/file.h"
#include "pkg/common/utils/gopath.h"

namespace taskweave::runtime_manager::config {

TW_JSON_DEFINE(RuntimeConfig)
TW_JSON_DEFINE(Config)

namespace logger = common::logger;
namespace utils = common::utils;

Result<Config> LoadConfig(std::string_view path) {
  auto& log = logger::GetLogger();
  auto text = utils::ReadFile(std::string(path));
  if (!text) {
    log.Errorf("failed to read runtime manager config with error: %s", text.error().Text());
    return Fail(text.error());
  }
  Config c;
  if (auto st = common::jsoncodec::UnmarshalInto(*text, c); !st) {
    log.Errorf("failed to unmarshal the runtime manager config json file, error: %s",
               st.error().Text());
    return Fail(st.error());
  }
  // Every field of the record is optional, so the declared rules always hold.
  return c;
}

Result<const Config*> GetConfig(std::string_view path) {
  static common::concurrency::OnceOnly<Config> once;
  // The static holder is shared by all callers, not kept per path: path matters only to the call
  // that runs the load. The returned pointer refers into this holder, so callers must not delete
  // it.
  const auto& r = once.Do([&] { return LoadConfig(path); });
  if (!r) return Fail("failed to get runtime manager config");
  return &*r;
}

Status CheckRuntimeConfig(const Config& c, const RuntimeDirs& dirs) {
  if (c.RetryTimes < 0) return Fail("retryTimes is invalid");
  if (c.PortNum < 1 || c.PortNum > 3000) return Fail("portNum is invalid");
  // Stays 0 without an entry for the initial runtime, and a ServerPort of 0 is then refused as
  // equal to it.
  std::int64_t initialPort = 0;
  if (auto it = c.RuntimeConfigs.find(std::string(kInitialRuntime)); it != c.RuntimeConfigs.end()) {
    initialPort = it->second.Port;
  }
  if (c.ServerPort > 65535 || c.ServerPort == initialPort) return Fail("serverPort is invalid");
  // With PortNum 3000 the highest start port is 62535, as 62535 + 3000 = 65535. Testing
  // initialPort alone first keeps a huge value from overflowing the sum.
  if (initialPort > 65535 || initialPort + c.PortNum > 65535) {
    return Fail("runtime start port is invalid");
  }
  // A null pointer skips that directory. The paths are rewritten in place only after the number
  // checks have passed.
  if (dirs.runtimeDir != nullptr) {
    auto abs = utils::AbsPath(*dirs.runtimeDir);
    if (!abs) return Fail(common::gofmt::Sprintf("runtime path is invalid: %s", *dirs.runtimeDir));
    *dirs.runtimeDir = std::move(*abs);
  }
  if (dirs.runtimeLogsDir != nullptr) {
    auto abs = utils::AbsPath(*dirs.runtimeLogsDir);
    if (!abs) {
      return Fail(common::gofmt::Sprintf("runtime logs path is invalid: %s", *dirs.runtimeLogsDir));
    }
    *dirs.runtimeLogsDir = std::move(*abs);
  }
  return Ok();
}

}  // namespace taskweave::runtime_manager::config
