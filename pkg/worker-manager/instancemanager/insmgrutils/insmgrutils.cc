/*
 * Decides whether a function may start one more ordinary instance, from a count kept for the whole
 * process. A call finds the function's entry under the table lock, releases that lock, then reads
 * or changes the count under the entry's own mutex. Only the admission check creates entries;
 * counting down and reading leave an unknown function unknown.
 */
#include "pkg/worker-manager/instancemanager/insmgrutils/insmgrutils.h"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "pkg/common/logger/log.h"

namespace taskweave::worker_manager::instancemanager::insmgrutils {

namespace {

using common::logger::GetLogger;

struct ScaleCheckObj {
  std::mutex mu;
  std::int64_t ordinaryInstanceNum = 0;
};

// The table's own lock guards only the map's shape; each count changes under its entry's lock,
// so checks of different functions never wait for each other's decision.
class ScaleCheckTable {
 public:
  std::shared_ptr<ScaleCheckObj> LoadOrStore(const FunctionKey& key) {
    {
      std::shared_lock lock(mu_);
      auto it = objs_.find(key);
      if (it != objs_.end()) {
        return it->second;
      }
    }
    std::unique_lock lock(mu_);
    auto& slot = objs_[key];
    // Another thread may have stored the entry between the shared and the exclusive lock;
    // replacing it would lose the instances already counted there.
    if (slot == nullptr) {
      slot = std::make_shared<ScaleCheckObj>();
    }
    return slot;
  }
  std::shared_ptr<ScaleCheckObj> Load(const FunctionKey& key) const {
    std::shared_lock lock(mu_);
    auto it = objs_.find(key);
    return it == objs_.end() ? nullptr : it->second;
  }
  void Delete(const FunctionKey& key) {
    std::unique_lock lock(mu_);
    objs_.erase(key);
  }

 private:
  mutable std::shared_mutex mu_;
  // Shared ownership keeps an entry and its mutex valid for a caller still using them when Delete
  // erases the key.
  std::unordered_map<FunctionKey, std::shared_ptr<ScaleCheckObj>> objs_;
};

ScaleCheckTable& Table() {
  // Never destroyed, so threads still running at process exit can go on using the table.
  static ScaleCheckTable* table = new ScaleCheckTable();
  return *table;
}

}  // namespace

bool ReachMaxScaleCheck(const FunctionKey& key, const apis::faasfunction::AutoScalerConfig& cfg) {
  auto obj = Table().LoadOrStore(key);
  std::lock_guard lock(obj->mu);
  // Test and increment share one lock hold, so two callers can't both take the last place. With
  // minimum 2 and maximum 5, counts 0, 1 and 2 are admitted and count 3 is refused, because 2 + 3
  // is not below 5.
  if (cfg.MinimumScale + obj->ordinaryInstanceNum < cfg.MaximumScale) {
    ++obj->ordinaryInstanceNum;
    return false;
  }
  GetLogger().Warnf("function %s has reached max instance number %d", key.ToAnonymousString(),
                    cfg.MaximumScale);
  return true;
}

void DecreaseOrdinaryInstanceNum(const FunctionKey& key) {
  auto obj = Table().Load(key);
  if (obj == nullptr) {
    GetLogger().Errorf("scale check object for function %s doesn't exist", key.ToAnonymousString());
    return;
  }
  std::lock_guard lock(obj->mu);
  --obj->ordinaryInstanceNum;
}

void DeleteScaleCheck(const FunctionKey& key) { Table().Delete(key); }

bool OrdinaryInstanceNum(const FunctionKey& key, std::int64_t& out) {
  auto obj = Table().Load(key);
  if (obj == nullptr) {
    return false;
  }
  std::lock_guard lock(obj->mu);
  out = obj->ordinaryInstanceNum;
  return true;
}

}  // namespace taskweave::worker_manager::instancemanager::insmgrutils
