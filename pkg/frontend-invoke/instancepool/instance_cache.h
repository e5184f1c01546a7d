// InstanceProvider and InstanceCache: where an invocation gets a leased instance of its
// function key ("tenant/name/version").
//
// The cache keeps, per function key, the instances this frontend holds leases for and one FIFO
// queue (1024 entries) of requests waiting for a free slot. The map of function keys is
// sharded, each shard under a reader/writer lock; everything of one function (its queue, its
// workers, the hand-over) is under that function's own mutex. A worker is not a thread: it is
// the state "holds a free slot of its instance" (then it sits in the function's idle list,
// longest waiting first) or "waits for a slot" (then its throttler's slot hook resumes it).
// A request takes an idle worker's slot at once, or queues and waits on its own condition up
// to the SLA quota (one timer of the lease runtime); when it finds no entry or times out, the
// cache leases a new instance directly and keeps it. When that lease is refused (the function
// is at its instance limit) while the function holds leases, the request queues again in its
// old place rather than failing.
//
// Get may be called from any number of threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/common/result/result.h"
#include "pkg/frontend-invoke/instancepool/instance.h"

namespace taskweave::frontend_invoke::instancepool {

inline constexpr std::size_t kFunctionQueueSize = 1024;

class InstanceProvider {
 public:
  virtual ~InstanceProvider() = default;
  // An instance for the function key; the caller then brackets its call with StartRequest and
  // EndRequest. A provider that makes new leases returns them not yet armed.
  virtual Result<std::shared_ptr<Instance>> Get(std::string_view requestID,
                                                std::string_view traceID,
                                                std::string_view funcKey) = 0;
  // An instance with a free slot right now, taken as Get takes it, or null; never waits and
  // never leases. By default null: the caller then uses Get.
  virtual std::shared_ptr<Instance> TryGet(std::string_view funcKey);
  // The instance is gone (its route was deleted): the leases held on it end now and no later
  // Get or TryGet hands it out. By default nothing is held, so nothing happens.
  virtual void InstanceGone(std::string_view funcKey, std::string_view instanceID);
};

struct CacheOptions {
  int64_t slaQuotaMs = 0;
  // How long in all a request whose direct lease was refused waits for a slot of the leases its
  // function already holds before it fails.
  int64_t busyWaitMs = 30000;
  LeaseRuntime runtime = DefaultLeaseRuntime();
  std::size_t queueSize = kFunctionQueueSize;
};

class InstanceCache : public InstanceProvider {
 public:
  InstanceCache(std::shared_ptr<InstanceProvider> leases, CacheOptions options);
  ~InstanceCache() override;
  InstanceCache(const InstanceCache&) = delete;
  InstanceCache& operator=(const InstanceCache&) = delete;

  Result<std::shared_ptr<Instance>> Get(std::string_view requestID, std::string_view traceID,
                                        std::string_view funcKey) override;
  std::shared_ptr<Instance> TryGet(std::string_view funcKey) override;
  void InstanceGone(std::string_view funcKey, std::string_view instanceID) override;

  // Workers (live leases) of the function; queued entries (waiting or abandoned).
  std::size_t Size(std::string_view funcKey) const;
  std::size_t QueueLength(std::string_view funcKey) const;
  // Capacity of the lease's throttler; -1 when the function has no such worker.
  int64_t Capacity(std::string_view funcKey, std::string_view threadID) const;

  struct Functions;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, std::shared_ptr<Functions>, Hash, std::equal_to<>> map;
  };
  static constexpr std::size_t kShards = 16;
  std::shared_ptr<Functions> Find(std::string_view funcKey) const;
  std::shared_ptr<Functions> FindOrMake(std::string_view funcKey);
  void AddInstance(const std::shared_ptr<Instance>& instance, const std::shared_ptr<Functions>& fn);

  std::shared_ptr<InstanceProvider> leases_;
  CacheOptions options_;
  std::array<Shard, kShards> shards_;
};

// New capacity from a report: SLA quota / mean time, at least 1; unchanged when the window
// had no ended request or a mean of 0 ms.
int64_t CapacityFromMetrics(int64_t current, int64_t slaQuotaMs, const InstanceProcessMetrics& m);

}  // namespace taskweave::frontend_invoke::instancepool
