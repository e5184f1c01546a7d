// Key layouts and small conversions shared by the bus and the local scheduler: the etcd keys of
// worker-agent records and of routes, function keys, port texts and instance resources.
// Pure functions (the zone is read from the environment); safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "pkg/common/result/result.h"
#include "pkg/common/types/registrations.h"
#include "pkg/common/types/worker_bodies.h"

namespace taskweave::functionbus::utils {

inline constexpr std::string_view kWorkerAgentKeyPrefix = "/zd/workeragent/business/vqk/tenant";

// "/zd/workeragent/business/vqk/tenant/0/<zone>/<NodeName>-<Port>".
std::string CreateWorkerDataKey(const taskweave::common::types::InnerWorkerData& data);

// The first three "/"-separated parts of a function key; all empty when it has fewer.
struct FuncKeyParts {
  std::string Tenant;
  std::string Function;
  std::string Version;
  friend bool operator==(const FuncKeyParts&, const FuncKeyParts&) = default;
};
FuncKeyParts ParseFuncKey(std::string_view funcKey);

// The route key suffix of an instance: "<tenant>/function/<name>/version/<version>/defaultaz/
// <instance>", or "0/function/<name>/version/$latest/defaultaz/<instance>" for a function key
// without three non-empty parts.
std::string GetKeyFormat(std::string_view funcKey, std::string_view instanceID);

// True for decimal digits only, in 0..65535.
bool CheckPort(std::string_view port);

struct CPUAndMemory {
  std::int64_t CPU = 0;
  std::int64_t Memory = 0;
  friend bool operator==(const CPUAndMemory&, const CPUAndMemory&) = default;
};
taskweave::Result<CPUAndMemory> ConvertInstanceResource(
    const taskweave::common::types::InstanceResource& resource);

// The custom resources of at least 1 as 32-bit floats; smaller amounts are left out (warned).
std::map<std::string, float> ConvertCustomResource(
    const taskweave::common::types::InstanceResource& resource);

}  // namespace taskweave::functionbus::utils
