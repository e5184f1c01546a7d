// The resource and label model that every scheduler shares: the capacity of a node or of a
// scheduler's member, the test of a request against it, the ranking of two candidates, label
// and affinity scores, and the accounting of pre-allocations and requests.
//
// Nothing here keeps state or locks: the accounting operations change the caller's record in
// place, and the caller holds the lock that guards it for the whole call. All arithmetic is in
// 32-bit float, as the capacities are.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace schedule {
class ResourceMetaData;
}

namespace taskweave::scheduler::common {

inline constexpr std::string_view kCPU = "CPU";
inline constexpr std::string_view kMemory = "Memory";

// The error text a domain scheduler answers when no member could ever hold a request.
inline constexpr std::string_view kErrInvalidResourceParameter =
    "invalid resource parameter, request resource is greater than each node's max resource";

// One resource of one node or member.
struct ResourceCapacity {
  float Total = 0;
  float RequestAvailable = 0;  // Total less the requests of the instances placed here
  float ActualUsed = 0;        // measured use
  float PreAllocated = 0;      // reserved for deployments under way

  // RequestAvailable - PreAllocated.
  float RequestableFree() const { return RequestAvailable - PreAllocated; }
  // Total - ActualUsed - PreAllocated.
  float ActualFree() const { return Total - ActualUsed - PreAllocated; }

  // "{Total RequestAvailable ActualUsed PreAllocated}".
  std::string String() const;
  friend bool operator==(const ResourceCapacity&, const ResourceCapacity&) = default;
};

using CustomResources = std::map<std::string, ResourceCapacity, std::less<>>;

struct Resources {
  ResourceCapacity CPU;
  ResourceCapacity Memory;
  common::CustomResources CustomResources;

  // True when the receiver has strictly more room than other on the dominant resource ("CPU" or
  // "Memory"; any other name is compared as "CPU"), falling back to the other base resource on
  // a tie unless subDominant is set. Custom resources never take part.
  bool IsResourceGreaterThan(const Resources& other, std::string_view dominant,
                             bool subDominant) const;

  // "Resources-> CPU: {..}, Memory: {..}, CustomResources: [name:{..};...]".
  std::string String() const;
  friend bool operator==(const Resources&, const Resources&) = default;
};

// Resource name -> amount; "CPU" and "Memory" name the base resources, an absent key reads 0.
using RequestMap = std::map<std::string, float, std::less<>>;

struct LabelInfo {
  std::map<std::string, std::int32_t> LabelMap;        // label -> managed nodes carrying it
  std::map<std::string, std::int32_t> PreMarkedLabel;  // labels marked for placements under way
  std::int32_t ManagedNodeNumber = 0;

  bool HasNodeWithLabel(std::string_view label) const;
  bool HasNodeWithoutLabel(std::string_view label) const;
  friend bool operator==(const LabelInfo&, const LabelInfo&) = default;
};

struct MemberMetrics {
  common::Resources Resources;
  common::LabelInfo LabelInfo;

  std::string String() const;
  friend bool operator==(const MemberMetrics&, const MemberMetrics&) = default;
};

// Instance ID -> its resources.
using Instances = std::map<std::string, Resources, std::less<>>;

// Codes of the fit test.
enum FitCode : int {
  kFits = 0,
  kRequestShort = 1,       // short of requestable room (CPU, memory or a custom resource)
  kActualMemoryShort = 2,  // memory short of actual free room
  kActualCPUShort = 3,     // CPU short of actual free room
};

struct FitResult {
  int code = kFits;
  std::string resource;  // the short resource ("CPU", "memory" or a custom name); empty on fit
  friend bool operator==(const FitResult&, const FitResult&) = default;
};

// Tests requestable room (CPU, memory, then custom resources in key order) before actual room
// (CPU, then memory); the first shortage decides. Comparisons are strict, so equal room fits.
// memberName and instanceID only appear in the log lines.
FitResult IsResourceSufficient(const RequestMap& request, const Resources& resources,
                               std::string_view memberName, std::string_view instanceID);

// False when the request could never fit the totals (or names a custom resource the candidate
// lacks).
bool IsTotalResourceSufficient(const RequestMap& request, const Resources& resources,
                               std::string_view memberName, std::string_view instanceID);

// Affinity kinds (the values of the wire enum).
enum AffinityKind : int {
  kPreferredAffinity = 0,
  kPreferredAntiAffinity = 1,
  kRequiredAffinity = 2,
  kRequiredAntiAffinity = 3,
};
using AffinityMap = std::map<std::string, int, std::less<>>;

// The number of satisfied terms; -1 as soon as a required term fails.
int IsAffinitySatisfy(const AffinityMap& affinity, const LabelInfo& labels);

// "CPU" and "Memory" from the record, then its custom entries (which may replace the two).
RequestMap GenRequestResource(const ::schedule::ResourceMetaData& deploy);

// Accounting on a record; each walks CPU, Memory and then the record's custom entries that the
// resources have. Values are never clamped at zero.
void ReservePreAllocatedResource(Resources& resources, const ::schedule::ResourceMetaData& deploy);
void ReleasePreAllocatedResources(std::string_view instanceID, Resources& resources,
                                  const ::schedule::ResourceMetaData& deploy);
void DecreaseAvailableRequestResource(std::string_view instanceID, Resources& resources,
                                      const ::schedule::ResourceMetaData& deploy);
// Gives requests back; CPU and Memory (not custom resources) are capped at their Total.
void ReleaseRequestResources(std::string_view instanceID, Resources& resources,
                             const ::schedule::ResourceMetaData& deploy);

}  // namespace taskweave::scheduler::common
