// The election settings (RESOURCELOCK_CONFIG) and the advertise address of a replica.
#pragma once

#include <string>

#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/k8sclient/config.h"
#include "pkg/common/result/result.h"

namespace taskweave::common::cluster {

// Durations in seconds.
struct ResourceLockConfig {
  int LeaseDuration = 0;
  int RenewDeadline = 0;
  int RetryPeriod = 0;
  std::string ResourceLockType;
  int MaxIdleConnsPerHost = 0;
};
TW_JSON_RECORD(ResourceLockConfig, Field("leaseDuration", &ResourceLockConfig::LeaseDuration),
               Field("renewDeadline", &ResourceLockConfig::RenewDeadline),
               Field("retryPeriod", &ResourceLockConfig::RetryPeriod),
               Field("resourceLockType", &ResourceLockConfig::ResourceLockType),
               Field("maxIdleConnsPerHost", &ResourceLockConfig::MaxIdleConnsPerHost))

// 5, 4, 3, "leases", 10000.
ResourceLockConfig DefaultResourceLockConfig();

// The defaults when RESOURCELOCK_CONFIG is empty, else its JSON, checked: every field present
// and not zero, the lock type one of "endpoints", "configmaps", "leases".
Result<ResourceLockConfig> GetResourceLockConfig(const k8sclient::ConfigSources& env);

// "%s:%d" of POD_IP (which must be an IP address) and the port of the listen address
// (resolved as IPv4); an address that does not resolve fails.
Result<std::string> GetAdvertiseURL(const std::string& listenAddress,
                                    const k8sclient::ConfigSources& env);

}  // namespace taskweave::common::cluster
