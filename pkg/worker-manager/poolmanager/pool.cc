/*
 * Turns a configured pool entry into a Pool record and supplies the text keys used with it.
 * GetPoolStandard copies the entry, fills defaults, then calls PackPoolStandard and stores the
 * result both as the pool's standard and as a label. GetRuntimeType is a separate table lookup.
 * The functions share no state.
 */
#include "pkg/worker-manager/poolmanager/pool.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "pkg/common/logger/log.h"

namespace taskweave::worker_manager::poolmanager {

std::string PackPoolStandard(std::int64_t cpu, std::int64_t memory, std::string_view runtimeName,
                             const std::map<std::string, std::int64_t>& customResources) {
  std::string s = fmt::format("{}-{}-{}", cpu, memory, runtimeName);
  if (customResources.empty()) return s;
  // One text builds both the pools' and the requests' standards; a label value has no blank,
  // so the entries are joined with "-".
  std::string custom;
  // The map iterates in key order, so equal resource sets give the same text. With 500, 512,
  // "python3.8" and {"example.com/gpu": 1} the result is "500-512-python3.8-example.com-gpu-1".
  for (const auto& [name, count] : customResources) {
    if (!custom.empty()) custom.push_back('-');
    custom += name + ":" + std::to_string(count);
  }
  for (char& c : custom) {
    if (c == '/' || c == ':' || c == ',') c = '-';
  }
  std::erase_if(custom, [](char c) { return c == '[' || c == ']'; });
  return s + "-" + custom;
}

Pool GetPoolStandard(const config::PoolConfig& e, const std::string& ns) {
  Pool p;
  // Custom resources are not part of the name, only of the standard, so two entries that differ in
  // nothing else get the same name.
  p.Name = fmt::format("{}-{}-{}-{}", e.Name, e.LimitCPU, e.LimitMemory, e.RunTimeName);
  p.NameSpace = ns;
  p.Language = e.RunTimeName;
  p.LimitCPU = e.LimitCPU;
  p.RequestCPU = e.RequestCPU;
  p.LimitMemory = e.LimitMemory;
  p.RequestMemory = e.RequestMemory;
  // Zero counts as "not configured" here and for both probe values below; other values pass
  // unchanged.
  p.EphemeralStorage = e.EphemeralStorage == 0 ? 500 : e.EphemeralStorage;
  p.LivenessProbePeriodSeconds =
      e.LivenessProbePeriodSeconds == 0 ? 5 : e.LivenessProbePeriodSeconds;
  p.LivenessProbeFailureThreshold =
      e.LivenessProbeFailureThreshold == 0 ? 3 : e.LivenessProbeFailureThreshold;
  p.PoolSize = e.PoolSize;
  p.NonIsolated = e.NonIsolated;
  p.RuntimeManager = e.RuntimeManager;
  p.CustomResources.insert(e.CustomResources.begin(), e.CustomResources.end());
  p.Annotations = e.Annotations;
  p.Standard = PackPoolStandard(e.LimitCPU, e.LimitMemory, e.RunTimeName, p.CustomResources);
  p.Label = e.Label;
  // Set after the entry's labels are copied, so these three keys override entries of the same
  // name.
  p.Label["isPoolPod"] = "true";
  p.Label["coldStartPool"] = "true";
  p.Label["standard"] = p.Standard;
  return p;
}

std::string GetRuntimeType(std::string_view runtimeName) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kKinds = {{
      {"cpp11", "cpp"},
      {"cpp11-bin", "cppbin"},
      {"java1.8", "java"},
      {"nodejs10.15.2", "nodejs"},
      {"python3.7", "python"},
      {"python3.8", "python"},
      {"custom-runtime", "custom"},
      {"fusion", "fusion"},
      {"vip", "fusion"},
      {"posix-custom-runtime", "posix-custom-runtime"},
  }};
  for (const auto& [name, kind] : kKinds) {
    if (name == runtimeName) return std::string(kind);
  }
  // The match is exact: "python3.9" is logged and yields an empty string.
  common::logger::GetLogger().Errorf("unknown runtime type %s", runtimeName);
  return {};
}

}  // namespace taskweave::worker_manager::poolmanager
