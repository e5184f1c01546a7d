// The "schedule" section of the bus's and the frontend's configuration.
#pragma once

#include <string>
#include <string_view>

#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/types/json_package.h"

namespace taskweave::common::types {

struct ScheduleConfig {
  jsoncodec::Int Policy = 0;
  bool ForwardScheduleResourceNotEnough = false;
  float SleepingMemoryThreshold = 0;           // the local scheduler uses 0.8 when <= 0
  std::string SelectInstanceToSleepingPolicy;  // "LRU" (default), "LFU" or "FIFO"
  std::string ResourceManagementType;          // "etcd" or anything else

  friend bool operator==(const ScheduleConfig&, const ScheduleConfig&) = default;
};
TW_JSON_RECORD(ScheduleConfig, Field("policy", &ScheduleConfig::Policy),
               Field("forwardScheduleResourceNotEnough",
                     &ScheduleConfig::ForwardScheduleResourceNotEnough),
               Field("sleepingMemoryThreshold", &ScheduleConfig::SleepingMemoryThreshold),
               Field("selectInstanceToSleepingPolicy",
                     &ScheduleConfig::SelectInstanceToSleepingPolicy),
               Field("resourceManagementType", &ScheduleConfig::ResourceManagementType))
TW_JSON_EXTERN(ScheduleConfig)

}  // namespace taskweave::common::types
