// Filters and scorers with which a placement judges each worker for one scale-up request: a
// worker must pass every filter, and the one with the highest total score wins. All arithmetic
// is on signed 64-bit integers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "pkg/worker-manager/apis/faasfunction/faasfunction.h"
#include "pkg/worker-manager/cache/records.h"

namespace taskweave::worker_manager::instancemanager::sharedpodinsmgr::instanceplugin {

using apis::faasfunction::ScaleUpRequest;
using cache::WorkerSnapshot;

// The filter interface (a C++ class cannot share its name with its one operation, Filter).
class FilterPlugin {
 public:
  virtual ~FilterPlugin() = default;
  // True when the worker can take the request.
  virtual bool Filter(const WorkerSnapshot& snapshot, const ScaleUpRequest& request) const = 0;
};

class Scorer {
 public:
  virtual ~Scorer() = default;
  virtual std::int64_t Score(const WorkerSnapshot& snapshot,
                             const ScaleUpRequest& request) const = 0;
};

// (requested amount, free amount) → passes.
using FilterFunc = std::function<bool(std::int64_t requested, std::int64_t free)>;
// (requested amount, free amount) → score.
using ScoreFunc = std::function<std::int64_t(std::int64_t requested, std::int64_t free)>;

// False for a request of 0 or more than is free.
bool DefaultFilter(std::int64_t requested, std::int64_t free);
// The share of the free amount, in percent, left free after the placement; 0 when the request
// is 0 or does not fit.
std::int64_t MostFreeScore(std::int64_t requested, std::int64_t free);

class ResourceFilter final : public FilterPlugin {
 public:
  using Option = std::function<void(ResourceFilter&)>;

  bool Filter(const WorkerSnapshot& snapshot, const ScaleUpRequest& request) const override;

  FilterFunc cpuFilter = DefaultFilter;
  FilterFunc memFilter = DefaultFilter;
  std::map<std::string, FilterFunc> customFilter;
};
using ResourceFilterOption = ResourceFilter::Option;

class ResourceScorer final : public Scorer {
 public:
  using Option = std::function<void(ResourceScorer&)>;

  std::int64_t Score(const WorkerSnapshot& snapshot, const ScaleUpRequest& request) const override;

  std::int64_t cpuWeight = 1;
  std::int64_t memWeight = 1;
  std::map<std::string, std::int64_t> customWeight;
  ScoreFunc cpuScorer = MostFreeScore;
  ScoreFunc memScorer = MostFreeScore;
  std::map<std::string, ScoreFunc> customScorer;
};
using ResourceScoreOption = ResourceScorer::Option;

// Prefers the worker on the node of the request's applier.
class LocalityScorer final : public Scorer {
 public:
  using Option = std::function<void(LocalityScorer&)>;

  std::int64_t Score(const WorkerSnapshot& snapshot, const ScaleUpRequest& request) const override;

  std::int64_t weight = 1;
};

template <typename... Options>
ResourceFilter NewResourceFilter(Options&&... options) {
  ResourceFilter f;
  (ResourceFilterOption(std::forward<Options>(options))(f), ...);
  return f;
}

template <typename... Options>
ResourceScorer NewResourceScorer(Options&&... options) {
  ResourceScorer s;
  (ResourceScoreOption(std::forward<Options>(options))(s), ...);
  return s;
}

template <typename... Options>
LocalityScorer NewLocalityScorer(Options&&... options) {
  LocalityScorer s;
  (LocalityScorer::Option(std::forward<Options>(options))(s), ...);
  return s;
}

ResourceFilterOption WithCustomFilter(std::map<std::string, FilterFunc> filters);
// For every custom resource of the request, a filter passing when free ≥ requested (also 0).
std::map<std::string, FilterFunc> GetCustonResourcesFilterFunc(const ScaleUpRequest& request);

ResourceScoreOption WithCustomAlgorithm(std::map<std::string, ScoreFunc> scorers);
// For every custom resource of the request, the most-free score.
std::map<std::string, ScoreFunc> GetCustonResourcesAlgorithm(const ScaleUpRequest& request);

}  // namespace taskweave::worker_manager::instancemanager::sharedpodinsmgr::instanceplugin
