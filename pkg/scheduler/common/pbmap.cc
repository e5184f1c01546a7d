/*
 * Converts resource figures between protobuf maps and the scheduler's own structures. Incoming
 * entries pass through Put, which sorts them by name into CPU, memory or custom resources;
 * ResourcesToPbMap goes the other way.
 */
#include "pkg/scheduler/common/pbmap.h"

namespace taskweave::scheduler::common {
namespace {

// Values are given by position: total, request-available, actually used, preallocated.
ResourceCapacity FromPb(const ::scheduler::ResourceCapacity& c) {
  return {c.total(), c.requestavailable(), c.actualused(), c.preallocated()};
}

::scheduler::ResourceCapacity ToPb(const ResourceCapacity& c) {
  ::scheduler::ResourceCapacity pb;
  pb.set_total(c.Total);
  pb.set_requestavailable(c.RequestAvailable);
  pb.set_actualused(c.ActualUsed);
  pb.set_preallocated(c.PreAllocated);
  return pb;
}

// A repeated name overwrites the earlier value.
void Put(Resources& r, const std::string& name, ResourceCapacity c) {
  if (name == kCPU) {
    r.CPU = c;
  } else if (name == kMemory) {
    r.Memory = c;
  } else {
    r.CustomResources[name] = c;
  }
}

}  // namespace

Resources GetResourcesFormPbMap(const PbCapacityMap& m) {
  Resources r;
  for (const auto& [name, c] : m) Put(r, name, FromPb(c));
  return r;
}

MemberMetrics GetMetricsFormPbMap(const ::scheduler::SchedulerMetrics& m) {
  MemberMetrics out;
  out.Resources = GetResourcesFormPbMap(m.resources());
  out.LabelInfo.LabelMap.insert(m.labelmap().begin(), m.labelmap().end());
  out.LabelInfo.ManagedNodeNumber = m.managednodenumber();
  return out;
}

Resources GetResourcesFromWorkerPbMap(const PbWorkerMetricsMap& m) {
  Resources r;
  // Total also fills the request-available position, so total 8 with 3 in use gives 8, 8, 3, 0.
  for (const auto& [name, d] : m) Put(r, name, {d.total(), d.total(), d.inuse(), 0});
  return r;
}

PbCapacityMap ResourcesToPbMap(const Resources& r) {
  PbCapacityMap m;
  // CPU and memory are written even when the source map had no such entries.
  m[std::string(kCPU)] = ToPb(r.CPU);
  m[std::string(kMemory)] = ToPb(r.Memory);
  for (const auto& [name, c] : r.CustomResources) m[name] = ToPb(c);
  return m;
}

}  // namespace taskweave::scheduler::common
