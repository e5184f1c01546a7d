// ScheduleOpt: the scheduling options of a create request in the form a route stores them
// (priority, requested amounts as whole-number texts, affinity). GetScheduleOpt is a template
// over the create request, so that this package needs neither the core service messages nor
// their library: the caller, which has the message, instantiates it. A pure conversion, safe
// from any thread.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>

#include "pkg/common/types/worker_bodies.h"

namespace core_service {
class CreateRequest;
enum AffinityType : int;
}  // namespace core_service

namespace taskweave::common::utils {

struct ScheduleOpt {
  std::int32_t Priority = 0;
  types::InstanceResource Resource;
  std::map<std::string, core_service::AffinityType> Affinity;
};

namespace detail {
// Truncates toward zero; values outside the 64-bit range (and NaN) saturate instead of being
// undefined.
inline std::int64_t TruncateAmount(float v) {
  if (std::isnan(v)) return 0;
  const double t = std::trunc(static_cast<double>(v));
  if (t >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (t <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(t);
}
}  // namespace detail

// The options of a checked create request: "CPU" and "Memory" of the resources map as decimal
// texts of their whole parts (absent counts 0), every other entry a custom resource.
template <class CreateRequest = core_service::CreateRequest>
ScheduleOpt GetScheduleOpt(const CreateRequest& request) {
  ScheduleOpt opt;
  const auto& ops = request.schedulingops();
  opt.Priority = ops.priority();
  std::int64_t cpu = 0, memory = 0;
  std::map<std::string, types::Int> custom;
  for (const auto& [name, amount] : ops.resources()) {
    if (name == "CPU") {
      cpu = detail::TruncateAmount(amount);
    } else if (name == "Memory") {
      memory = detail::TruncateAmount(amount);
    } else {
      custom[name] = detail::TruncateAmount(amount);
    }
  }
  opt.Resource.CPU = std::to_string(cpu);
  opt.Resource.Memory = std::to_string(memory);
  opt.Resource.CustomResources = std::move(custom);
  for (const auto& [label, kind] : ops.affinity()) {
    opt.Affinity[label] = static_cast<core_service::AffinityType>(kind);
  }
  return opt;
}

}  // namespace taskweave::common::utils
