// Sizing of the dynamic worker pods (one shared worker pod per node): the requests of the pods
// already placed on a node, summed resource by resource, and what a node has left of 95 % of
// its allocatable CPU and memory.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "pkg/common/k8sclient/client.h"
#include "pkg/common/k8sclient/quantity.h"
#include "pkg/worker-manager/cache/nodecache/nodecache.h"

namespace taskweave::worker_manager::poolmanager {

using ResourceList = std::map<std::string, common::k8sclient::Quantity>;

// The list merged into the total: added, or (maximum) kept when larger.
void CollectResourceList(ResourceList& total, const ResourceList& list, bool maximum);
// The requests of a pod: its application containers added, its init containers as maxima.
ResourceList CollectPodResourceList(const common::k8sclient::Object& pod);
// 95 % of the node's CPU (millicores) and memory (MiB) less what is requested.
std::pair<std::int64_t, std::int64_t> GetAvailableResource(const ResourceList& used,
                                                           const cache::nodecache::NodeInfo& node);

struct DynamicSize {
  std::int64_t cpu = 0;      // millicores
  std::int64_t memory = 0;   // MiB
  std::int64_t storage = 0;  // MiB

  friend bool operator==(const DynamicSize&, const DynamicSize&) = default;
};

// The node's share by the resource percent (70 when 0), capped by what is available (not the
// storage); with no used list, the share alone.
DynamicSize SizeDynamicPod(std::int64_t resourcePercent, const cache::nodecache::NodeInfo& node,
                           const ResourceList* used);

}  // namespace taskweave::worker_manager::poolmanager
