// The bus future: the response slot of one request with the request's metadata, a reference
// count of the holders that still need the store entry, and the link to the store that keeps it
// (its removal hook). A future outlives its store entry in the references of its waiter and
// setter; removal only ends the look-up by ID.
//
// SetResponse asks the store, when the future is stored, to forget it one time-to-live after
// the first response; when the store forgets the future earlier, its pending removal goes with
// it. All calls are safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/common/concurrency/clock.h"
#include "pkg/functionbus/common/response.h"
#include "pkg/functionbus/utils/futurestore/future/future.h"

namespace taskweave::functionbus::utils::futurestore::zdfuture {

struct Metadata {
  std::string ID;  // the request ID, the store key
  std::string ServiceID;
  std::string FuncName;
  std::string Version;
  std::string StateID;
};

class Future;

// What a store does for the futures it keeps.
class RemovalHook {
 public:
  virtual ~RemovalHook() = default;
  // Removes the entry of f's ID when that entry is f itself.
  virtual void DeleteFromStore(const std::shared_ptr<Future>& f) = 0;
  // Arms the removal of f one time-to-live from now, when f is still stored and not armed.
  virtual void ScheduleRemoval(const std::shared_ptr<Future>& f) = 0;
};

// The place of a stored future in its store's removal order. Owned by the store: only touched
// under the lock of the store part that keeps the future.
struct RemovalLink {
  Future* prev = nullptr;
  Future* next = nullptr;
  taskweave::common::concurrency::Clock::TimePoint deadline{};
  bool armed = false;
};

class Future : public std::enable_shared_from_this<Future> {
 public:
  explicit Future(Metadata metadata, std::int64_t typ = 0);

  // Waits without a time limit for the response.
  common::ResponsePtr GetResponse() const { return respFuture_.Get(); }
  // Waits at most timeout; null when it passed.
  common::ResponsePtr GetResponseWithTimeout(std::chrono::nanoseconds timeout) const {
    return respFuture_.GetUntil(timeout);
  }
  common::ResponsePtr PeekResponse() const { return respFuture_.Peek(); }
  // Runs fn once with the response, without a waiting thread (at once when it is there).
  void OnResponse(std::function<void(const common::ResponsePtr&)> fn) {
    respFuture_.OnSet(std::move(fn));
  }
  // Sets the response if unset (the first one wins) and arms the removal from the store.
  void SetResponse(common::ResponsePtr response);
  void SetResponse(common::Response response) {
    SetResponse(std::make_shared<const common::Response>(std::move(response)));
  }
  void ClearResponse() { respFuture_.Clear(); }

  std::int32_t GetRefCount() const { return refCount_.load(std::memory_order_relaxed); }
  std::int32_t AddRefCount() { return refCount_.fetch_add(1, std::memory_order_acq_rel) + 1; }
  std::int32_t ReduceRefCount() { return refCount_.fetch_sub(1, std::memory_order_acq_rel) - 1; }
  std::int64_t GetType() const { return typ_; }
  const Metadata& GetMetadata() const { return metadata_; }
  const std::string& ID() const { return metadata_.ID; }

  // The store's side. DeleteFromStore: the hook, null for a future never stored.
  std::shared_ptr<RemovalHook> DeleteFromStore() const;
  // Called by the store when it keeps the future, and when it no longer does.
  void SetDeleteFromStore(std::weak_ptr<RemovalHook> hook);
  void Forgotten();
  RemovalLink& Link() { return link_; }

 private:
  future::Future respFuture_;
  const Metadata metadata_;
  const std::int64_t typ_;
  std::atomic<std::int32_t> refCount_{1};
  std::string eventName_;

  mutable std::mutex mu_;  // guards hook_ and stored_
  std::weak_ptr<RemovalHook> hook_;
  bool stored_ = false;
  RemovalLink link_;
};

// The metadata ID of a request ID: the ID itself, or "invoke$<ServiceID>$" when it is empty
// (the service ID is empty here, so "invoke$$").
std::string FutureID(std::string_view requestID);

// A new unstored future for the request ID (type 0, reference count 1).
std::shared_ptr<Future> NewFuture(std::string_view requestID);

}  // namespace taskweave::functionbus::utils::futurestore::zdfuture
