// The instance manager: turns a request for one function instance into a running instance on a
// worker and removes instances again. Callers reach it only through this interface.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/result/result.h"
#include "pkg/worker-manager/apis/faasfunction/faasfunction.h"
#include "pkg/worker-manager/cache/records.h"

namespace taskweave::worker_manager::instancemanager {

using apis::faasfunction::FunctionService;
using apis::faasfunction::ScaleDownRequest;
using apis::faasfunction::ScaleUpRequest;
using cache::FunctionInstancePtr;
using cache::FunctionKey;
using cache::ResGrpMeta;
using cache::ResourceGroupObjectPtr;

class InstanceManager {
 public:
  virtual ~InstanceManager() = default;
  virtual Status CreateResourceGroup(const ResGrpMeta& meta, ResourceGroupObjectPtr group) = 0;
  virtual Status DeleteResourceGroup(const ResGrpMeta& meta) = 0;
  virtual std::vector<FunctionInstancePtr> GetAllInstances(const FunctionKey& key) = 0;
  virtual FunctionInstancePtr GetInstanceByID(const std::string& instanceID) = 0;
  virtual std::vector<FunctionInstancePtr> GetInstanceByServiceID(const std::string& serviceID,
                                                                  const std::string& funcName) = 0;
  virtual int GetInstanceNum(const FunctionKey& key) = 0;
  virtual ResourceGroupObjectPtr GetResourceGroup(const ResGrpMeta& meta) = 0;
  virtual void HandleFunctionDelete(const FunctionKey& key) = 0;
  virtual Result<FunctionInstancePtr> ScheduleInstance(ScaleUpRequest& req,
                                                       const FunctionService& fs) = 0;
  // The leader's start: synchronises the worker and instance caches and starts their loops and
  // the global scheduler; an error leaves the caches unusable for a leader.
  virtual Status SyncInstanceCache(std::optional<common::concurrency::StopSignal> stop) = 0;
  // (terminated, error): a reserved instance terminated without force is (false, error).
  virtual std::pair<bool, Status> TerminateInstance(const ScaleDownRequest& req) = 0;
};

}  // namespace taskweave::worker_manager::instancemanager
