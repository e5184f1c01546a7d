// FutureStore: the in-memory map from request ID to bus future, shared by the instance manager
// and the local scheduling service of one bus. It is split into shards by ID, each under its
// own read-write lock, so requests of different IDs do not serialise on one lock. A stored
// future is forgotten at its last Delete, or one time-to-live after its first response
// (Settings::futureTTL), whichever comes first. Each shard keeps its armed removals in deadline
// order (the time-to-live is constant) and holds one timer of the context's timer service for
// the earliest: arming and cancelling a removal takes only the shard's lock.
// All calls are safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/common/concurrency/timer_service.h"
#include "pkg/functionbus/common/bus_context.h"
#include "pkg/functionbus/proxy/instancemanager/instancefuture/instancefuture.h"

namespace taskweave::functionbus::utils::futurestore {

class FutureStore final : public proxy::instancemanager::instancefuture::FutureManager {
 public:
  // timers (on clock) and ttl serve the removal after a response.
  FutureStore(taskweave::common::concurrency::TimerService& timers,
              taskweave::common::concurrency::Clock& clock, std::chrono::nanoseconds ttl);
  explicit FutureStore(common::BusContext& ctx);
  ~FutureStore() override;
  FutureStore(const FutureStore&) = delete;
  FutureStore& operator=(const FutureStore&) = delete;

  std::shared_ptr<zdfuture::Future> Get(std::string_view id) const override;
  void Add(std::shared_ptr<zdfuture::Future> f) override;
  // Stores f only when its ID is not stored yet; true when it did.
  bool SetIfNotExist(const std::shared_ptr<zdfuture::Future>& f);
  // One more reference for the future stored under id: the new count, or -1 when none.
  std::int32_t AddRefCount(std::string_view id);
  void Delete(std::string_view id) override;
  // Number of stored futures, and of armed removals (for tests and metrics).
  std::size_t Size() const;
  std::size_t PendingRemovals() const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

// The future store of the context, made on first use.
FutureStore& GetFutureStore(common::BusContext& ctx = common::BusContext::Process());

}  // namespace taskweave::functionbus::utils::futurestore
