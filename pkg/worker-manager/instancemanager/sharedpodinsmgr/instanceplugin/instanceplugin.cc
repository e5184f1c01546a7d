/*
 * Judges one worker snapshot against one scale-up request. Filters give a yes or no from CPU,
 * memory and custom resources, and scorers turn the same amounts, or the worker's node, into a
 * number. The per-resource rules are replaceable functions, and the option builders here swap in
 * whole maps of them.
 */
#include "pkg/worker-manager/instancemanager/sharedpodinsmgr/instanceplugin/instanceplugin.h"

#include <utility>

namespace taskweave::worker_manager::instancemanager::sharedpodinsmgr::instanceplugin {

namespace {

// A resource the worker does not list counts as 0 free.
std::int64_t FreeAmount(const WorkerSnapshot& s, const std::string& name) {
  auto it = s.FreeCustomResource.find(name);
  return it == s.FreeCustomResource.end() ? 0 : it->second;
}

}  // namespace

bool DefaultFilter(std::int64_t requested, std::int64_t free) {
  return requested != 0 && free >= requested;
}

// Ruling out 0 and oversized requests first means a positive request never divides by zero. Asking
// 25 of 100 scores 75; asking 1 of 3 gives 200 / 3, cut to 66.
std::int64_t MostFreeScore(std::int64_t requested, std::int64_t free) {
  if (requested > free || requested == 0) {
    return 0;
  }
  return (free - requested) * 100 / free;
}

bool ResourceFilter::Filter(const WorkerSnapshot& snapshot, const ScaleUpRequest& request) const {
  const auto& spec = request.ResourceSpec;
  if (!cpuFilter(spec.CPU, snapshot.FreeCPU) || !memFilter(spec.Memory, snapshot.FreeMem)) {
    return false;
  }
  for (const auto& [name, amount] : spec.CustomResource) {
    auto it = customFilter.find(name);
    if (it == customFilter.end()) {
      // Without a filter for this resource a real request cannot be judged and is refused, while
      // an amount of 0 is ignored.
      if (amount != 0) {
        return false;
      }
      continue;
    }
    if (!it->second(amount, FreeAmount(snapshot, name))) {
      return false;
    }
  }
  return true;
}

std::int64_t ResourceScorer::Score(const WorkerSnapshot& snapshot,
                                   const ScaleUpRequest& request) const {
  const auto& spec = request.ResourceSpec;
  // With weights of 1, CPU 100 of 400 gives 75 and memory 512 of 1024 gives 50, so 125 in total.
  std::int64_t total = cpuWeight * cpuScorer(spec.CPU, snapshot.FreeCPU) +
                       memWeight * memScorer(spec.Memory, snapshot.FreeMem);
  for (const auto& [name, amount] : spec.CustomResource) {
    auto fn = customScorer.find(name);
    if (amount == 0 || fn == customScorer.end()) {
      continue;
    }
    std::int64_t score = fn->second(amount, FreeAmount(snapshot, name));
    auto w = customWeight.find(name);
    // A custom resource without a weight counts once, as if its weight were 1.
    total += w == customWeight.end() ? score : w->second * score;
  }
  return total;
}

std::int64_t LocalityScorer::Score(const WorkerSnapshot& snapshot,
                                   const ScaleUpRequest& request) const {
  std::int64_t base = weight * 100;
  // With weight 1 the applier's own node scores 100 and any other node 50, so locality is a
  // preference and excludes no worker.
  return request.Applier == snapshot.DeployNode ? base : base >> 1;
}

ResourceFilterOption WithCustomFilter(std::map<std::string, FilterFunc> filters) {
  // The option owns its map and copies it on each use, so it can be applied to several filters. It
  // replaces the earlier map instead of merging.
  return [filters = std::move(filters)](ResourceFilter& f) { f.customFilter = filters; };
}

std::map<std::string, FilterFunc> GetCustonResourcesFilterFunc(const ScaleUpRequest& request) {
  std::map<std::string, FilterFunc> out;
  for (const auto& [name, amount] : request.ResourceSpec.CustomResource) {
    // Unlike DefaultFilter this accepts 0, so a resource listed with amount 0 passes even on a
    // worker that lacks it.
    out.emplace(name, [](std::int64_t requested, std::int64_t free) { return free >= requested; });
  }
  return out;
}

ResourceScoreOption WithCustomAlgorithm(std::map<std::string, ScoreFunc> scorers) {
  return [scorers = std::move(scorers)](ResourceScorer& s) { s.customScorer = scorers; };
}

std::map<std::string, ScoreFunc> GetCustonResourcesAlgorithm(const ScaleUpRequest& request) {
  std::map<std::string, ScoreFunc> out;
  for (const auto& [name, amount] : request.ResourceSpec.CustomResource) {
    // Entries with amount 0 get a scorer too, but ResourceScorer skips them.
    out.emplace(name, MostFreeScore);
  }
  return out;
}

}  // namespace taskweave::worker_manager::instancemanager::sharedpodinsmgr::instanceplugin
