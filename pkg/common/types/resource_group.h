// A tenant's group of reserved resource stacks.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/types/json_package.h"

namespace taskweave::common::types {

using jsoncodec::Int;

// Only the custom resources are dropped when empty; the id and the two numbers are written even at
// their defaults, so a default stack prints as {"id":"","cpu":0,"mem":0}.
struct ResourceStack {
  std::string ID;
  Int CPU = 0;
  Int Mem = 0;
  std::map<std::string, Int> CustomResources;

  friend bool operator==(const ResourceStack&, const ResourceStack&) = default;
};
TW_JSON_RECORD(ResourceStack, Field("id", &ResourceStack::ID), Field("cpu", &ResourceStack::CPU),
               Field("mem", &ResourceStack::Mem),
               Field("customResources", &ResourceStack::CustomResources, kOmitEmpty))
TW_JSON_EXTERN(ResourceStack)

struct ResourceGroup {
  std::string ID;
  std::string DeployOption;  // "default", "spread" or "gather"
  std::string GroupState;    // "unknown", "pending" or "created"
  // An unset list is written as null and a set but empty one as [], two states a plain vector
  // could not keep apart.
  std::optional<std::vector<ResourceStack>> ResourceStacks;
  // Needs no optional, because an empty map drops the whole key rather than writing null; reading
  // a group without the key gives the empty map again.
  std::map<std::string, std::vector<ResourceStack>> ScheduledStacks;  // by worker

  friend bool operator==(const ResourceGroup&, const ResourceGroup&) = default;
};
TW_JSON_RECORD(ResourceGroup, Field("id", &ResourceGroup::ID),
               Field("deployOption", &ResourceGroup::DeployOption),
               Field("groupState", &ResourceGroup::GroupState),
               Field("resourceStacks", &ResourceGroup::ResourceStacks),
               Field("scheduledStacks", &ResourceGroup::ScheduledStacks, kOmitEmpty))
TW_JSON_EXTERN(ResourceGroup)

}  // namespace taskweave::common::types
