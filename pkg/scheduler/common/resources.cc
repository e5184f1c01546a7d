/*
 * Tests requests against a candidate's capacities, ranks two candidates, scores affinity terms
 * against label counts, and books deployments in and out of a capacity record. The four booking
 * functions share one traversal, which changes either PreAllocated or RequestAvailable. The fit
 * test and the ranking read those fields back as requestable and actual room, so a reservation
 * lowers both kinds at once, while a request booking lowers only the requestable one. Each release
 * undoes its booking only when it gets the same deploy record.
 */
#include "pkg/scheduler/common/resources.h"

#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/logger/log.h"
#include "worker_agent_service.pb.h"

namespace taskweave::scheduler::common {
namespace {

namespace gofmt = taskweave::common::gofmt;
namespace logger = taskweave::common::logger;

// Looks the key up without inserting it. The map's transparent comparator lets a string_view be
// searched without building a string.
float Get(const RequestMap& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? 0.0f : it->second;
}

// 1 when a has more room, 2 when b has (or a value is not a number), 0 on a tie.
int CompareCapacity(const ResourceCapacity& a, const ResourceCapacity& b) {
  // Actual room is compared first, and requestable room counts only when the two floats are
  // exactly equal: free 4 against 4, then requestable 8 against 5, gives 1. A NaN differs from
  // everything and is greater than nothing, so it gives 2 whichever side it is on.
  const float af = a.ActualFree(), bf = b.ActualFree();
  if (af != bf) return af > bf ? 1 : 2;
  const float ar = a.RequestableFree(), br = b.RequestableFree();
  if (ar != br) return ar > br ? 1 : 2;
  return 0;
}

// Applies fn to CPU, Memory and each custom entry of the deploy record the resources have.
template <class F>
void Walk(Resources& r, const ::schedule::ResourceMetaData& d, F&& fn) {
  // The lower-case names only serve fn's log text. A float holds whole numbers exactly up to
  // 16,777,216; larger amounts may round here.
  fn(r.CPU, static_cast<float>(d.cpu()), std::string_view("cpu"));
  fn(r.Memory, static_cast<float>(d.memory()), std::string_view("memory"));
  for (const auto& [name, amount] : d.customresource()) {
    auto it = r.CustomResources.find(name);
    // A name the resources lack is passed over, not inserted, so a booking never invents a
    // resource. Booking and release skip the same names as long as the set of custom resources
    // stays the same between them.
    if (it == r.CustomResources.end()) continue;
    fn(it->second, amount, std::string_view(name));
  }
}

std::string RequestText(const ::schedule::ResourceMetaData& d) { return d.ShortDebugString(); }

}  // namespace

std::string ResourceCapacity::String() const {
  return gofmt::Sprintf("{%v %v %v %v}", Total, RequestAvailable, ActualUsed, PreAllocated);
}

// The map keeps its keys sorted, so equal resources give equal text. The separator goes in before
// every entry but the first.
std::string Resources::String() const {
  std::string custom;
  for (const auto& [name, cap] : CustomResources) {
    if (!custom.empty()) custom += ';';
    gofmt::Appendf(custom, "%s:%v", name, cap.String());
  }
  return gofmt::Sprintf("Resources-> CPU: %v, Memory: %v, CustomResources: [%s]", CPU.String(),
                        Memory.String(), custom);
}

// The capacities are turned into text first so that the whole map can be printed with one %s, as
// map[GPU:{9 10 11 12}]. The pre-marked labels come before the counted ones in the labelMap part.
std::string MemberMetrics::String() const {
  std::map<std::string, std::string> custom;
  for (const auto& [name, cap] : Resources.CustomResources) custom.emplace(name, cap.String());
  return gofmt::Sprintf(
      "Resources-> CPU: %v, Memory: %v, CustomResources: %s, labelMap: %v-%v, "
      "managedNodeNumber: %d",
      Resources.CPU.String(), Resources.Memory.String(), custom, LabelInfo.PreMarkedLabel,
      LabelInfo.LabelMap, LabelInfo.ManagedNodeNumber);
}

// Runs at most two rounds: a tie on the dominant resource calls the method again with the other
// base resource and the flag set. With CPU room 4 against 4 and memory room 1 against 2, the
// second round answers false. A full tie is false in both directions, so neither candidate beats
// the other.
bool Resources::IsResourceGreaterThan(const Resources& other, std::string_view dominant,
                                      bool subDominant) const {
  auto& log = logger::GetLogger();
  if (dominant == kMemory) {
    switch (CompareCapacity(Memory, other.Memory)) {
      case 1:
        return true;
      case 2:
        return false;
      default:
        // Ends the recursion. Without this test two fully tied candidates would hand the
        // comparison back and forth without end.
        if (subDominant) return false;
        log.Debugf(
            "The dominant(mem) resources are equal, try to compare sub-dominant(cpu) resource, "
            "base resource: %v, compared resource: %v",
            *this, other);
        return IsResourceGreaterThan(other, kCPU, true);
    }
  }
  // Only logs; control goes on to the CPU comparison below, which also serves the unknown name.
  if (dominant != kCPU) {
    log.Errorf(
        "No matching resource type for dominant resource type: %s, use the default resource "
        "type CPU for comparison.",
        dominant);
  }
  switch (CompareCapacity(CPU, other.CPU)) {
    case 1:
      return true;
    case 2:
      return false;
    default:
      if (subDominant) return false;
      log.Debugf(
          "The dominant(cpu) resources are equal, try to compare sub-dominant(mem) resource, "
          "base resource: %v, compared resource: %v",
          *this, other);
      return IsResourceGreaterThan(other, kMemory, true);
  }
}

FitResult IsResourceSufficient(const RequestMap& request, const Resources& r,
                               std::string_view memberName, std::string_view instanceID) {
  auto& log = logger::GetLogger();
  // An absent key asks for 0, which fits unless the room is negative: with RequestAvailable at
  // -200 and nothing reserved, 0 > -200 still counts as short.
  const float cpu = Get(request, kCPU);
  const float mem = Get(request, kMemory);
  if (cpu > r.CPU.RequestableFree()) {
    log.Warnf(
        "memberName resource not enough:%s, instanceID:%s, required CPU:%f, "
        "requestAvailable:%f, preAllocated:%f",
        memberName, instanceID, cpu, r.CPU.RequestAvailable, r.CPU.PreAllocated);
    return {kRequestShort, "CPU"};
  }
  if (mem > r.Memory.RequestableFree()) {
    log.Warnf(
        "memberName resource not enough:%s, instanceID:%s, required memory: %f, "
        "requestAvailable: %f preAllocated:%f",
        memberName, instanceID, mem, r.Memory.RequestAvailable, r.Memory.PreAllocated);
    return {kRequestShort, "memory"};
  }
  for (const auto& [name, amount] : request) {
    if (name == kCPU || name == kMemory) continue;
    auto it = r.CustomResources.find(name);
    // A custom resource the candidate lacks is a shortage even when the amount asked is 0. Actual
    // use of custom resources is not tested at any stage.
    if (it == r.CustomResources.end() || amount > it->second.RequestableFree()) {
      return {kRequestShort, name};
    }
  }
  // Reached only when requestable room suffices, so this catches measured use running ahead of the
  // bookings. With Total 1000, RequestAvailable 1000 and ActualUsed 500, a request of 600 passes
  // the first stage and fails here, as 600 > 500.
  if (cpu > r.CPU.ActualFree()) {
    log.Warnf(
        "memberName resource not enough:%s, instanceID:%s, required CPU: %f, total:%f, "
        "actualUsed: %f, preAllocated:%f",
        memberName, instanceID, cpu, r.CPU.Total, r.CPU.ActualUsed, r.CPU.PreAllocated);
    return {kActualCPUShort, "CPU"};
  }
  if (mem > r.Memory.ActualFree()) {
    log.Warnf(
        "memberName resource not enough:%s, instanceID:%s, required memory: %f, total:%f, "
        "actualUsed: %f,preAllocated:%f",
        memberName, instanceID, mem, r.Memory.Total, r.Memory.ActualUsed, r.Memory.PreAllocated);
    return {kActualMemoryShort, "memory"};
  }
  return {};
}

// Reads Total alone, so a fully booked candidate still passes: with Total 1000 and
// RequestAvailable 0, a request of 1000 gives true.
bool IsTotalResourceSufficient(const RequestMap& request, const Resources& r,
                               std::string_view memberName, std::string_view instanceID) {
  auto& log = logger::GetLogger();
  const float cpu = Get(request, kCPU);
  const float mem = Get(request, kMemory);
  if (cpu > r.CPU.Total || mem > r.Memory.Total) {
    log.Warnf(
        "memberName resource not enough:%s, instanceID:%s, required cpu: %f, total:%f, "
        "required memory: %f, total:%f",
        memberName, instanceID, cpu, r.CPU.Total, mem, r.Memory.Total);
    return false;
  }
  for (const auto& [name, amount] : request) {
    if (name == kCPU || name == kMemory) continue;
    auto it = r.CustomResources.find(name);
    // The 0 stands in for a missing resource in the log line. The missing case needs its own test
    // below, because a request of 0 would not exceed it.
    const float total = it == r.CustomResources.end() ? 0.0f : it->second.Total;
    if (it == r.CustomResources.end() || amount > total) {
      log.Warnf(
          "memberName resource not enough:%s, instanceID:%s, resource:%s required: %f, "
          "total: %f",
          memberName, instanceID, name, amount, total);
      return false;
    }
  }
  return true;
}

// The presence of the key decides, not the number stored under it. A pre-mark counts as much as a
// label a node already carries.
bool LabelInfo::HasNodeWithLabel(std::string_view label) const {
  const std::string key(label);
  return LabelMap.count(key) > 0 || PreMarkedLabel.count(key) > 0;
}

bool LabelInfo::HasNodeWithoutLabel(std::string_view label) const {
  const std::string key(label);
  // A counted label is settled by its count alone and pre-marks are ignored: 2 of 3 nodes gives
  // true, 1 of 1 gives false.
  if (auto it = LabelMap.find(key); it != LabelMap.end()) return it->second < ManagedNodeNumber;
  // For an uncounted label the pre-mark matters only with exactly one managed node, since that
  // node must then be the marked one. With three nodes and one label pre-marked, the answer is
  // true.
  if (ManagedNodeNumber != 1) return true;
  auto pre = PreMarkedLabel.find(key);
  return !(pre != PreMarkedLabel.end() && pre->second > 0);
}

// Satisfied required terms score like preferred ones. On a single node with "ssd", preferring no
// "arm" and requiring "ssd" gives 1 + 1 = 2. A failed required term discards the points gathered
// so far.
int IsAffinitySatisfy(const AffinityMap& affinity, const LabelInfo& labels) {
  int score = 0;
  for (const auto& [label, kind] : affinity) {
    switch (kind) {
      case kPreferredAffinity:
        if (labels.HasNodeWithLabel(label)) ++score;
        break;
      case kPreferredAntiAffinity:
        if (labels.HasNodeWithoutLabel(label)) ++score;
        break;
      case kRequiredAffinity:
        if (!labels.HasNodeWithLabel(label)) return -1;
        ++score;
        break;
      case kRequiredAntiAffinity:
        if (!labels.HasNodeWithoutLabel(label)) return -1;
        ++score;
        break;
      // An unknown kind neither scores nor rejects.
      default:
        break;
    }
  }
  return score;
}

RequestMap GenRequestResource(const ::schedule::ResourceMetaData& d) {
  RequestMap m;
  // The base keys are written first, so a custom entry of the same name overwrites them, and they
  // are present even when the amount is 0.
  m[std::string(kCPU)] = static_cast<float>(d.cpu());
  m[std::string(kMemory)] = static_cast<float>(d.memory());
  for (const auto& [name, amount] : d.customresource()) m[name] = amount;
  return m;
}

// Does not test the fit. Reserving 600 on {1000 1000 0 0} leaves 400 of both requestable and
// actual room.
void ReservePreAllocatedResource(Resources& r, const ::schedule::ResourceMetaData& d) {
  Walk(r, d, [](ResourceCapacity& c, float amount, std::string_view) { c.PreAllocated += amount; });
  logger::GetLogger().Infof(
      "reserved preAllocated resource: required resource:%v, scheduler resource:%v", RequestText(d),
      r.String());
}

void ReleasePreAllocatedResources(std::string_view instanceID, Resources& r,
                                  const ::schedule::ResourceMetaData& d) {
  Walk(r, d, [](ResourceCapacity& c, float amount, std::string_view) { c.PreAllocated -= amount; });
  logger::GetLogger().Infof(
      "released instance %s preAllocated resources: required resource:%v,scheduler "
      "resource:%v",
      instanceID, RequestText(d), r.String());
}

void DecreaseAvailableRequestResource(std::string_view instanceID, Resources& r,
                                      const ::schedule::ResourceMetaData& d) {
  auto& log = logger::GetLogger();
  Walk(r, d, [&](ResourceCapacity& c, float amount, std::string_view name) {
    c.RequestAvailable -= amount;
    // The booking stands even when it overdraws: 1000 less 600 twice leaves -200, with a warning
    // for that resource.
    if (c.RequestAvailable < 0) {
      log.Warnf("the available %s request resource: %s is negative", name, c.RequestAvailable);
    }
  });
  log.Infof(
      "decreased instance %s available request resources: required resource:%v,scheduler's "
      "resource:%v",
      instanceID, RequestText(d), r.String());
}

void ReleaseRequestResources(std::string_view instanceID, Resources& r,
                             const ::schedule::ResourceMetaData& d) {
  auto& log = logger::GetLogger();
  Walk(r, d,
       [](ResourceCapacity& c, float amount, std::string_view) { c.RequestAvailable += amount; });
  // The cap is applied after the whole walk and keeps a repeated release from creating room beyond
  // the total: 1000 + 600 falls back to 1000. The warning is logged before the value is
  // overwritten, so it shows the excess.
  if (r.CPU.RequestAvailable > r.CPU.Total) {
    log.Warnf("request available CPU %f is more than total CPU %f", r.CPU.RequestAvailable,
              r.CPU.Total);
    r.CPU.RequestAvailable = r.CPU.Total;
  }
  if (r.Memory.RequestAvailable > r.Memory.Total) {
    log.Warnf("request available memory %f is more than total memory %f", r.Memory.RequestAvailable,
              r.Memory.Total);
    r.Memory.RequestAvailable = r.Memory.Total;
  }
  log.Infof("released instance %s request resources: required resource:%v, scheduler's resource:%v",
            instanceID, RequestText(d), r.String());
}

}  // namespace taskweave::scheduler::common
