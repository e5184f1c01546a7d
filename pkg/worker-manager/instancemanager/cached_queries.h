// The instance queries that every instance manager answers from the process's instance cache.
#pragma once

#include <string>
#include <vector>

#include "pkg/worker-manager/cache/instancecache/instancecache.h"
#include "pkg/worker-manager/instancemanager/instancemanager.h"

namespace taskweave::worker_manager::instancemanager {

// Forwards the four instance lookups to one shared cache and leaves the rest of InstanceManager
// unimplemented, so only a derived manager can be created. That manager adds and removes instances
// through the same instanceCache_ pointer, so lookups and changes work on one set of records.
class CachedInstanceQueries : public InstanceManager {
 public:
  std::vector<FunctionInstancePtr> GetAllInstances(const FunctionKey& key) override {
    return instanceCache_->GetInstanceList(key);
  }
  FunctionInstancePtr GetInstanceByID(const std::string& instanceID) override {
    return instanceCache_->GetInstanceByID(instanceID);
  }
  std::vector<FunctionInstancePtr> GetInstanceByServiceID(const std::string& serviceID,
                                                          const std::string& funcName) override {
    return instanceCache_->GetInstanceByServiceID(serviceID, funcName);
  }
  int GetInstanceNum(const FunctionKey& key) override {
    return instanceCache_->GetInstanceNum(key);
  }

 protected:
  // The cache outlives the manager.
  explicit CachedInstanceQueries(cache::instancecache::GenericInstanceCache* instances)
      : instanceCache_(instances) {}

  // Borrowed: nothing here frees it. The lookups use it without a null check, so a derived manager
  // has to pass a real cache.
  cache::instancecache::GenericInstanceCache* instanceCache_;
};

}  // namespace taskweave::worker_manager::instancemanager
