/*
 * Builds key texts by concatenation and turns port and resource texts into checked numbers.
 * GetKeyFormat relies on ParseFuncKey, whose all-empty result for a short key sends it to the
 * fallback layout. Bad input shows up as empty parts, false, a failed Result or a skipped entry,
 * depending on the function.
 */
#include "pkg/functionbus/utils/keys.h"

#include "pkg/common/flags/strconv.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/utils/utils.h"

namespace taskweave::functionbus::utils {

namespace flags = taskweave::common::flags;
namespace logger = taskweave::common::logger;
namespace cutils = taskweave::common::utils;

std::string CreateWorkerDataKey(const taskweave::common::types::InnerWorkerData& data) {
  std::string key(kWorkerAgentKeyPrefix);
  key += "/0/";
  key += cutils::AzEnv();
  key += '/';
  key += data.NodeName;
  key += '-';
  key += data.Port;
  return key;
}

FuncKeyParts ParseFuncKey(std::string_view funcKey) {
  auto parts = cutils::SplitView(funcKey, "/");
  if (parts.size() < 3) return {};
  return {std::string(parts[0]), std::string(parts[1]), std::string(parts[2])};
}

std::string GetKeyFormat(std::string_view funcKey, std::string_view instanceID) {
  FuncKeyParts p = ParseFuncKey(funcKey);
  std::string out;
  if (!p.Tenant.empty() && !p.Function.empty() && !p.Version.empty()) {
    // The 30 covers the fixed texts: 10 characters for /function/, 9 for /version/ and 11 for
    // /defaultaz/.
    out.reserve(p.Tenant.size() + p.Function.size() + p.Version.size() + instanceID.size() + 30);
    out.append(p.Tenant).append("/function/").append(p.Function).append("/version/");
    out.append(p.Version).append("/defaultaz/").append(instanceID);
    return out;
  }
  // Frontends and drivers have no function key: the name is taken from the instance ID.
  auto idParts = cutils::SplitView(instanceID, "-");
  std::string name = idParts.size() >= 3 ? p.Function
                     : idParts.empty()   ? std::string()
                                         : std::string(idParts[0]);
  out.append("0/function/").append(name).append("/version/$latest/defaultaz/").append(instanceID);
  return out;
}

bool CheckPort(std::string_view port) {
  if (port.empty()) return false;
  // ParseInt accepts a sign, so +80 has to be stopped here. Leading zeros pass: 00080 is read as
  // 80.
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  auto parsed = flags::ParseInt(port, 10, 64);
  // Digits too many for 64 bits get through the loop and are turned down by the parse error.
  return parsed.err == flags::NumError::kNone && parsed.value >= 0 && parsed.value <= 65535;
}

// CPU is parsed first, so when both texts are bad only the CPU is reported. Signed texts are
// accepted, negative ones included.
Result<CPUAndMemory> ConvertInstanceResource(
    const taskweave::common::types::InstanceResource& resource) {
  auto& log = logger::GetLogger();
  auto cpu = flags::ParseInt(resource.CPU, 10, 64);
  if (cpu.err != flags::NumError::kNone) {
    log.Errorf("failed to convert cpu from string %s to int64, %s", resource.CPU,
               flags::NumErrorText("ParseInt", resource.CPU, cpu.err));
    return Fail("failed to convert cpu from string to int64");
  }
  auto mem = flags::ParseInt(resource.Memory, 10, 64);
  if (mem.err != flags::NumError::kNone) {
    log.Errorf("failed to convert memory from string %s to int64, %s", resource.Memory,
               flags::NumErrorText("ParseInt", resource.Memory, mem.err));
    return Fail("failed to convert memory from string to int64");
  }
  return CPUAndMemory{cpu.value, mem.value};
}

std::map<std::string, float> ConvertCustomResource(
    const taskweave::common::types::InstanceResource& resource) {
  std::map<std::string, float> out;
  if (!resource.CustomResources) return out;
  for (const auto& [name, amount] : *resource.CustomResources) {
    if (amount < 1) {
      logger::GetLogger().Warnf("invalid custom resource value %d of %s, skip it", amount, name);
      continue;
    }
    // A float holds whole numbers exactly up to 16777216; larger amounts may be rounded.
    out.emplace(name, static_cast<float>(amount));
  }
  return out;
}

}  // namespace taskweave::functionbus::utils
