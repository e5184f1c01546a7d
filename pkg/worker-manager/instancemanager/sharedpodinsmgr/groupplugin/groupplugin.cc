/*
 * Places a group's resource stacks greedily: stacks are sorted largest first, and each goes to the
 * worker with the most free memory that can hold it. Workers wait in a heap of pointers into the
 * caller's snapshots, so amounts deducted here are seen by the caller. The deploy option decides
 * when a worker that took a stack returns to the heap. Nothing is undone: the first stack that
 * fits nowhere ends the call, and earlier placements and deductions stay.
 */
#include "pkg/worker-manager/instancemanager/sharedpodinsmgr/groupplugin/groupplugin.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "pkg/common/logger/log.h"
#include "pkg/worker-manager/cache/workercache/workercache.h"

namespace taskweave::worker_manager::instancemanager::sharedpodinsmgr::groupplugin {

namespace {

using cache::WorkerSnapshot;
using common::logger::GetLogger;
using common::types::ResourceStack;

// Priority heap of snapshots whose top has the most free memory; equal ones leave in heap order.
class WorkerSnapshotHeap {
 public:
  void Push(WorkerSnapshot* s) {
    items_.push_back(s);
    std::push_heap(items_.begin(), items_.end(), Lower);
  }
  WorkerSnapshot* Pop() {
    // Moves the top to the back, where it can be removed. The heap must not be empty, so Schedule
    // checks Empty first.
    std::pop_heap(items_.begin(), items_.end(), Lower);
    WorkerSnapshot* top = items_.back();
    items_.pop_back();
    return top;
  }
  bool Empty() const { return items_.empty(); }

 private:
  // "Less than" puts the largest free memory on top. A snapshot's FreeMem must not change while it
  // is in the heap, or the order breaks.
  static bool Lower(const WorkerSnapshot* a, const WorkerSnapshot* b) {
    return a->FreeMem < b->FreeMem;
  }
  std::vector<WorkerSnapshot*> items_;
};

// Equal amounts fit. The check stops at the first shortage, so a worker logs one warning per try.
bool HasEnoughResource(const WorkerSnapshot* s, const ResourceStack& stack) {
  if (s == nullptr) {
    return false;
  }
  if (s->FreeMem < stack.Mem) {
    GetLogger().Warnf("abort scheduling because of insufficient mem for %d of resource stack %s",
                      stack.Mem, stack.ID);
    return false;
  }
  if (s->FreeCPU < stack.CPU) {
    GetLogger().Warnf("abort scheduling because of insufficient cpu for %d of resource stack %s",
                      stack.CPU, stack.ID);
    return false;
  }
  for (const auto& [name, amount] : stack.CustomResources) {
    auto it = s->FreeCustomResource.find(name);
    if (it == s->FreeCustomResource.end() || it->second < amount) {
      GetLogger().Warnf("abort scheduling because of insufficient %s for %d of resource stack %s",
                        name, amount, stack.ID);
      return false;
    }
  }
  return true;
}

// Workers appear in key order, for example "map[a:[{ID:s1 CPU:100 Mem:1024}]]".
std::string Describe(const std::map<std::string, std::vector<ResourceStack>>& byWorker) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [worker, stacks] : byWorker) {
    out += first ? "" : " ";
    first = false;
    out += worker + ":[";
    for (std::size_t i = 0; i < stacks.size(); ++i) {
      out += fmt::format("{}{{ID:{} CPU:{} Mem:{}}}", i == 0 ? "" : " ", stacks[i].ID,
                         stacks[i].CPU, stacks[i].Mem);
    }
    out += "]";
  }
  return out + "]";
}

}  // namespace

bool BasicResGrpScheduler::Schedule(std::vector<WorkerSnapshot>& snapshots,
                                    cache::ResourceGroupObject& group) const {
  WorkerSnapshotHeap heap;
  for (auto& s : snapshots) {
    heap.Push(&s);
  }
  // Since no placement is taken back, large stacks go first, before small ones use up the room
  // they need. Stacks equal in both amounts have no guaranteed order.
  std::sort(group.ResourceStackList.begin(), group.ResourceStackList.end(),
            [](const ResourceStack& a, const ResourceStack& b) {
              return a.Mem != b.Mem ? a.Mem > b.Mem : a.CPU > b.CPU;
            });
  const std::string& option = group.DeployOption;
  WorkerSnapshot* previous = nullptr;
  std::vector<WorkerSnapshot*> spread;
  for (const auto& stack : group.ResourceStackList) {
    WorkerSnapshot* candidate = nullptr;
    if (option == "gather" && previous != nullptr) {
      if (HasEnoughResource(previous, stack)) {
        candidate = previous;
      } else {
        // A gathering worker is kept out of the heap while it fills up. Once it cannot take a
        // stack it returns, so a later, smaller one may still use it.
        heap.Push(previous);
      }
    }
    // Rejected workers are held here so that the search ends; they go back afterwards, because the
    // next stack may fit them.
    std::vector<WorkerSnapshot*> aside;
    while (candidate == nullptr && !heap.Empty()) {
      WorkerSnapshot* top = heap.Pop();
      if (HasEnoughResource(top, stack)) {
        candidate = top;
      } else {
        aside.push_back(top);
      }
    }
    if (candidate == nullptr) {
      GetLogger().Warnf("abort scheduling because of insufficient resource of resource stack %s",
                        stack.ID);
      return false;
    }
    // The candidate is outside the heap at this point, so lowering its free memory cannot disturb
    // the order.
    candidate->FreeCPU -= stack.CPU;
    candidate->FreeMem -= stack.Mem;
    for (const auto& [name, amount] : stack.CustomResources) {
      candidate->FreeCustomResource[name] -= amount;
    }
    for (auto* s : aside) {
      heap.Push(s);
    }
    group.ScheduledStackByWorker[candidate->WorkerID].push_back(stack);
    group.ScheduledStackObject[stack.ID] =
        cache::NewResourceStackObject(stack, candidate->WorkerID);
    if (option == "spread") {
      spread.push_back(candidate);
      // The list is not emptied, so its size matches only once per call. With two workers, stacks
      // 1 and 2 empty the heap, the refill serves 3 and 4, and a fifth finds no worker.
      if (spread.size() == snapshots.size()) {
        for (auto* s : spread) {
          heap.Push(s);
        }
      }
    } else if (option == "default") {
      heap.Push(candidate);
    }
    previous = candidate;
  }
  GetLogger().Debugf("schedule resource group %s successfully result: %+v",
                     cache::workercache::ToAnonymousString(group.ResGrpMeta),
                     Describe(group.ScheduledStackByWorker));
  return true;
}

}  // namespace taskweave::worker_manager::instancemanager::sharedpodinsmgr::groupplugin
