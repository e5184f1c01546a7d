// Idle-instance eviction of the scheduler manager: checkpoint, stop and mark Sleeping the idle
// instances that cover the memory the node must free.
#include <algorithm>

#include "pkg/common/constants/constants.h"
#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/logger/log.h"
#include "pkg/scheduler/localscheduler/scheduler_manager.h"

namespace taskweave::scheduler::localscheduler {
namespace {

namespace logger = taskweave::common::logger;
namespace gofmt = taskweave::common::gofmt;
namespace constants = taskweave::common::constants;

// The eviction test compares this text word for word.
constexpr std::string_view kNoEnoughResource = "no enough resource by evicting instance";

}  // namespace

// Ranks the candidates with the first to evict at the front. The vector comes by value, so sorting
// it and moving the IDs out touch no shared metrics. Equal keys may come out in any order, as
// std::sort is not stable.
std::vector<std::string> SchedulerManager::SortIdleInstances(
    std::vector<instancemetrics::InvocationMetrics> metrics) const {
  const std::string policy =
      options_.scheduleConfig ? options_.scheduleConfig->SelectInstanceToSleepingPolicy : "";
  using M = instancemetrics::InvocationMetrics;
  // Matched exactly, so "lfu" falls through to the last branch, as does a missing config. The
  // larger AvgInterval goes first: 60 ranks ahead of 5.
  if (policy == "LFU") {
    std::sort(metrics.begin(), metrics.end(),
              [](const M& a, const M& b) { return a.AvgInterval > b.AvgInterval; });
  } else if (policy == "FIFO") {
    // Oldest deployment first: the larger age, now - StartTime, is the earlier start.
    std::sort(metrics.begin(), metrics.end(),
              [](const M& a, const M& b) { return a.StartTime < b.StartTime; });
  } else {
    // Instances a, b and c served 10, 30 and 20 minutes ago rank as b, c, a.
    std::sort(metrics.begin(), metrics.end(),
              [](const M& a, const M& b) { return a.Duration > b.Duration; });
  }
  std::vector<std::string> ids;
  ids.reserve(metrics.size());
  for (auto& m : metrics) ids.push_back(std::move(m.InstanceID));
  return ids;
}

// Reserves the whole set first, so an amount the idle instances cannot cover changes no route.
// With b, c, a using 1, 4, 2 in that rank, a request of 2.5 takes b and c.
taskweave::Status SchedulerManager::EvictInstance(float memory) {
  auto& log = logger::GetLogger();
  log.Debugf("evict instance, evict memory: %f", memory);
  const auto idle = statusManager_.GetInstancesIDByStatus(constants::kInstanceStatusIdle);
  if (idle.empty()) {
    log.Warnf("there is no idle instance");
    // Having nothing idle counts as success, although no memory was freed.
    return taskweave::Ok();
  }
  const auto ranked = SortIdleInstances(metrics_.GetMetricsByInstanceID(idle));
  const auto reserved = localScheduler_->ReserveSleepingInstance(ranked, memory);
  if (!reserved) return taskweave::Fail(std::string(kNoEnoughResource));
  for (std::size_t i = 0; i < reserved->size(); ++i) {
    if (auto st = DoEvict((*reserved)[i]); !st) {
      // DoEvict releases its own reservation on every path, so only the instances after i still
      // hold one. Those before i stay asleep.
      for (std::size_t j = i + 1; j < reserved->size(); ++j) {
        localScheduler_->ReleaseSleepingInstance((*reserved)[j]);
      }
      return st;
    }
  }
  return taskweave::Ok();
}

// Works in a fixed order: route marked Sleeping, state saved, runtime killed, connection closed. A
// failure after the route was written goes through RollBackRoute; an earlier one has just the
// reservation to give back.
taskweave::Status SchedulerManager::DoEvict(const std::string& instanceID) {
  auto& log = logger::GetLogger();
  log.Infof("start to evict instance: %s", instanceID);
  auto got = route_.GetRoute(instanceID);
  if (!got) {
    localScheduler_->ReleaseSleepingInstance(instanceID);
    log.Warnf("failed to get route of instance: %s, err: %s", instanceID, got.error());
    return taskweave::Fail(got.error());
  }
  const RouteInfo route = **got;
  RouteInfo sleeping = route;
  sleeping.Status = constants::kInstanceStatusSleeping;
  if (auto st = route_.UpdateRoute(instanceID, sleeping); !st) {
    localScheduler_->ReleaseSleepingInstance(instanceID);
    log.Warnf("failed to update route of instance: %s, err: %s", instanceID, st.error());
    return st;
  }
  // The state must be stored before the kill, since a killed runtime can no longer be asked for
  // it.
  if (auto st = CheckPoint(route.RuntimeID, instanceID); !st) {
    log.Warnf("failed to check point of instance: %s, err: %s and roll back route info", instanceID,
              st.error());
    RollBackRoute(instanceID, route);
    return st;
  }
  auto killed = KillThroughScheduler(instanceID, route);
  if (!killed) {
    log.Errorf("failed to kill instance: %s, err: %s", instanceID, killed.error());
    RollBackRoute(instanceID, route);
    return taskweave::Fail(killed.error());
  }
  // An answer can arrive and still be a refusal, so this is checked apart from the error above.
  if (!killed->success()) {
    log.Warnf("killing instance: %s is not successful", instanceID);
    RollBackRoute(instanceID, route);
    return taskweave::Fail("kill instance response is false");
  }
  localScheduler_->ReleaseSleepingInstance(instanceID);
  options_.runtimeRPC->Close(route.RuntimeID);
  return taskweave::Ok();
}

// Saves under the instance ID, the same key Clear deletes by. No answer, a nonzero code and a
// failed write all fail, which keeps DoEvict from killing a runtime whose state is not saved.
taskweave::Status SchedulerManager::CheckPoint(const std::string& runtimeID,
                                               const std::string& instanceID) {
  auto& log = logger::GetLogger();
  auto answer = options_.runtimeRPC->Checkpoint(runtimeID, instanceID);
  if (!answer) {
    log.Warnf("failed to check point of instance: %s, err: %s", instanceID, answer.error());
    return taskweave::Fail(answer.error());
  }
  if (answer->code != 0) {
    log.Warnf("failed to checkpoint instance: %s, code: %d, msg: %s", instanceID, answer->code,
              answer->message);
    return taskweave::Fail(gofmt::Sprintf("checkpoint instance: %s code: %d, msg: %s", instanceID,
                                          answer->code, answer->message));
  }
  if (auto st = options_.stateStore->Put(instanceID, answer->state); !st) {
    const auto text =
        gofmt::Sprintf("failed to put state of instance: %s, err: %s", instanceID, st.error());
    log.Warnf("%s", text);
    return taskweave::Fail(text);
  }
  // The state is the user's data: only its size goes to the log.
  log.Infof("checkpoint successful. instance: %s state length: %d", instanceID,
            answer->state.size());
  return taskweave::Ok();
}

void SchedulerManager::RollBackRoute(const std::string& instanceID, const RouteInfo& route) {
  localScheduler_->ReleaseSleepingInstance(instanceID);
  RouteInfo r = route;
  r.Status = constants::kInstanceStatusRunning;
  (void)route_.UpdateRoute(instanceID, r);
  // Memory comes second so that it ends as Idle, while the stored route says Running.
  r.Status = constants::kInstanceStatusIdle;
  route_.UpdateRouteInMemory(instanceID, r, false);
}

}  // namespace taskweave::scheduler::localscheduler
