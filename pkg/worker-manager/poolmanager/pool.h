// One pool of pre-started worker pods as the pool manager builds it from a configured pool
// entry (the record's data; the pod-side bookkeeping of taking pods is not part of it yet), the
// pool's name and standard text, and the table of runtime kinds.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "pkg/worker-manager/config/config.h"

namespace taskweave::worker_manager::poolmanager {

struct Pool {
  std::map<std::string, std::string> Label;
  std::map<std::string, std::string> Annotations;
  std::map<std::string, std::int64_t> CustomResources;
  std::string Name;
  std::string NameSpace;
  std::string Standard;
  std::string Language;
  std::int64_t LimitCPU = 0;
  std::int64_t RequestCPU = 0;
  std::int64_t LimitMemory = 0;
  std::int64_t RequestMemory = 0;
  std::int64_t EphemeralStorage = 0;
  std::int32_t LivenessProbePeriodSeconds = 0;
  std::int32_t LivenessProbeFailureThreshold = 0;
  std::int32_t PoolSize = 0;
  bool NonIsolated = false;
  bool RuntimeManager = false;
};

// "%d-%d-%s" of CPU, memory and runtime name, with "-" and the custom resources (sorted,
// "name:count" joined by "-"; "/", ":" and "," become "-") when there are any.
std::string PackPoolStandard(std::int64_t cpu, std::int64_t memory, std::string_view runtimeName,
                             const std::map<std::string, std::int64_t>& customResources);

// The pool of a configured entry in namespace ns, with the defaults filled in (ephemeral storage
// 500 MiB, liveness period 5 s and threshold 3) and the pool labels added to a copy of the
// entry's labels.
Pool GetPoolStandard(const config::PoolConfig& entry, const std::string& ns);

// The runtime kind of a runtime name ("python3.8" -> "python"); "" (logged) when unknown.
std::string GetRuntimeType(std::string_view runtimeName);

}  // namespace taskweave::worker_manager::poolmanager
