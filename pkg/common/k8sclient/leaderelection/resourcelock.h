// Lock objects of the leader election: a Lease, or the annotation
// "control-plane.alpha.kubernetes.io/leader" of an Endpoints or ConfigMap object. A lock
// remembers the object it last read, so that an update from a stale read fails with a
// conflict. Safe from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "pkg/common/k8sclient/client.h"
#include "pkg/common/result/result.h"

namespace taskweave::common::k8sclient::leaderelection {

inline constexpr const char* kLeaderAnnotation = "control-plane.alpha.kubernetes.io/leader";
inline constexpr const char* kLeasesLock = "leases";
inline constexpr const char* kEndpointsLock = "endpoints";
inline constexpr const char* kConfigMapsLock = "configmaps";

struct LeaderElectionRecord {
  std::string HolderIdentity;
  int LeaseDurationSeconds = 0;
  std::string AcquireTime;  // RFC 3339 with microseconds
  std::string RenewTime;
  int LeaderTransitions = 0;
  friend bool operator==(const LeaderElectionRecord&, const LeaderElectionRecord&) = default;
};

class ResourceLock {
 public:
  virtual ~ResourceLock() = default;
  // The record; none when the lock object does not exist.
  virtual Result<std::optional<LeaderElectionRecord>> Get() = 0;
  virtual Status Create(const LeaderElectionRecord& record) = 0;
  // Writes over the object last read.
  virtual Status Update(const LeaderElectionRecord& record) = 0;
  virtual std::string Identity() const = 0;
  // "namespace/name".
  virtual std::string Describe() const = 0;
};

// lockType is "leases", "endpoints" or "configmaps".
Result<std::shared_ptr<ResourceLock>> NewResourceLock(const std::string& lockType,
                                                      const std::string& ns,
                                                      const std::string& name,
                                                      std::shared_ptr<Client> client,
                                                      const std::string& identity);

}  // namespace taskweave::common::k8sclient::leaderelection
