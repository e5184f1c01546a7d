/*
 * Loads the configuration of the two system functions from a JSON file and hands it on by name or
 * as a log line. InitConfig yields a Config only when both entries are present, while
 * GetFunctionConfigs also takes a Config that lacks one and leaves that name out of the map.
 * Nothing is kept between calls.
 */
#include "pkg/worker-manager/functionbootstrap/config.h"

#include <filesystem>
#include <system_error>

#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/utils/file.h"

namespace taskweave::worker_manager::functionbootstrap {

Result<Config> InitConfig(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return Fail("abs " + path + ": " + ec.message());
  auto text = common::utils::ReadFile(absolute.string());
  if (!text) return Fail(text.error());
  auto config = common::jsoncodec::Unmarshal<Config>(*text);
  if (!config) return Fail(config.error());
  // Both entries are optionals, so a missing one is found here and not by the decoder. The
  // controller is tested first: a file lacking both reports only "faascontroller".
  for (const auto& [name, entry] : {std::pair{kFaasController, &config->FaasController},
                                    std::pair{kFaasScheduler, &config->FaasScheduler}}) {
    if (!entry->has_value()) {
      return Fail(absolute.string() + " has no \"" + std::string(name) + "\" function");
    }
  }
  return config;
}

std::map<std::string, FunctionConfig> GetFunctionConfigs(const Config& config) {
  std::map<std::string, FunctionConfig> out;
  if (config.FaasController) out.emplace(kFaasController, *config.FaasController);
  if (config.FaasScheduler) out.emplace(kFaasScheduler, *config.FaasScheduler);
  return out;
}

std::string Describe(const std::string& name, const FunctionConfig& c) {
  // An unset concurrentNum prints as "<nil>", which keeps it apart from a configured 0.
  return common::gofmt::Sprintf(
      "system function %s: runtime %s, memory %v, cpu %v, timeout %v, concurrentNum %v, "
      "package %s",
      name, c.Runtime, c.Memory, c.CPU, c.Timeout,
      c.ConcurrentNum ? common::gofmt::Sprintf("%v", *c.ConcurrentNum) : std::string("<nil>"),
      c.PackagePath);
}

}  // namespace taskweave::worker_manager::functionbootstrap
