// Places the resource stacks of one pending resource group on workers, working only on worker
// snapshots and the group object: the caller turns the answer into the group's state and the
// worker cache takes the amounts from the workers afterwards.
#pragma once

#include <vector>

#include "pkg/worker-manager/cache/records.h"

namespace taskweave::worker_manager::instancemanager::sharedpodinsmgr::groupplugin {

class ResGrpScheduler {
 public:
  virtual ~ResGrpScheduler() = default;
  // True when every stack of the group found a worker. The group's ScheduledStackByWorker and
  // ScheduledStackObject then describe the placement (on false: the stacks placed before the
  // failing one); its ResourceStackList is left sorted, largest memory, then CPU, first. The
  // snapshots' free amounts are reduced by what was placed on them.
  virtual bool Schedule(std::vector<cache::WorkerSnapshot>& snapshots,
                        cache::ResourceGroupObject& group) const = 0;
};

// Deploy options: "default" offers every worker again after it took a stack, "gather" keeps
// filling the worker that took the previous stack, "spread" gives each worker one stack until
// all took one, then offers them all once more. Any other value places at most one stack per
// worker.
class BasicResGrpScheduler final : public ResGrpScheduler {
 public:
  bool Schedule(std::vector<cache::WorkerSnapshot>& snapshots,
                cache::ResourceGroupObject& group) const override;
};

}  // namespace taskweave::worker_manager::instancemanager::sharedpodinsmgr::groupplugin
