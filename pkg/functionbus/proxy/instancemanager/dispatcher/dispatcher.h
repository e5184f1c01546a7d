// The per-instance dispatchers of a bus. A dispatcher puts the requests of one instance in
// first-in first-out order, admits them one after another, and runs each admitted request with
// up to three tries, at most 100 requests of the instance in flight: a blocking request on the
// context's executor, an asynchronous one (AsyncFn) started on the admitting thread.
// A pause between tries holds the request's slot but no thread (a timer on the context's timer
// service, Settings::dispatchRetryPause). Beside that it keeps the instance's unfinished
// requests and an exit flag after which it refuses work.
//
// The table is split into shards by instance ID, each under its own read-write lock; a
// dispatcher stays alive while a task or caller holds it, also after its removal from the table.
// No lock of this package is held while a request's work or answer runs. All calls are safe
// from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/common/result/result.h"
#include "pkg/functionbus/common/bus_context.h"
#include "pkg/functionbus/proxy/instancemanager/dispatcher/request_queue.h"

namespace taskweave::functionbus::proxy::instancemanager::dispatcher {

// The work of one try: success, or an error that asks for another try.
using Execution = std::function<taskweave::Status()>;
// The work of one try that ends later: it calls `done` once, from whichever completion ends
// the try, with success or an error that asks for another try.
using AsyncExecution = std::function<void(std::function<void(taskweave::Status)> done)>;
// Delivers the final answer of a request.
using ExecuteResp = std::function<void(std::int32_t code, const std::string& message)>;

struct RequestMeta {
  Execution Fn;
  // When set, used instead of Fn: the first try starts on the admitting thread and no thread
  // waits for a try.
  AsyncExecution AsyncFn;
  ExecuteResp Resp;
  std::string RequestID;
};

// The most requests of one instance in flight, and the tries of one request.
inline constexpr std::int32_t kInstanceConcurrency = 100;
inline constexpr int kMaxTries = 3;

class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual void AddUnfinishedRequest(const std::string& requestID,
                                    const std::string& srcInstanceID) = 0;
  virtual void DelUnfinishedRequest(std::string_view requestID) = 0;
  // Queues the request and returns; never waits for it.
  virtual taskweave::Status Dispatch(RequestMeta meta) = 0;
  // Sets the exit flag for good: requests reaching admission are answered with 1003, running
  // ones make no further try after their next failure.
  virtual void DispatcherExit() = 0;
  // A copy of the unfinished requests: request ID to the sender's instance ID.
  virtual std::map<std::string, std::string> GetUnfinishedRequest() const = 0;
  virtual void RegisterCheckpoint(std::function<void()> checkpoint) = 0;
};

class Dispatchers {
 public:
  virtual ~Dispatchers() = default;
  // The dispatcher of the instance, made when there is none; concurrent calls for one ID get
  // the same one.
  virtual std::shared_ptr<Dispatcher> CreateDispatcher(std::string_view instanceID) = 0;
  // Removes it from the table; its queued and running requests run to their end.
  virtual void DeleteDispatcher(std::string_view instanceID) = 0;
  // The dispatcher of the instance, or null.
  virtual std::shared_ptr<Dispatcher> GetDispatcher(std::string_view instanceID) const = 0;
};

class InstanceDispatcher final : public Dispatcher,
                                 public std::enable_shared_from_this<InstanceDispatcher> {
 public:
  struct Options {
    taskweave::common::concurrency::ElasticExecutor* executor = nullptr;
    taskweave::common::concurrency::TimerService* timers = nullptr;
    std::chrono::nanoseconds retryPause{std::chrono::seconds(3)};
  };
  static std::shared_ptr<InstanceDispatcher> Create(const Options& options);
  static std::shared_ptr<InstanceDispatcher> Create(const common::BusContext& ctx);

  void AddUnfinishedRequest(const std::string& requestID,
                            const std::string& srcInstanceID) override;
  void DelUnfinishedRequest(std::string_view requestID) override;
  taskweave::Status Dispatch(RequestMeta meta) override;
  void DispatcherExit() override;
  std::map<std::string, std::string> GetUnfinishedRequest() const override;
  void RegisterCheckpoint(std::function<void()> checkpoint) override;

  // Requests in flight and waiting (for tests and metrics).
  std::int32_t InFlight() const { return inFlight_.load(std::memory_order_acquire); }
  std::size_t Waiting() const { return reqQue_.Len(); }
  bool Exited() const { return isExit_.load(std::memory_order_acquire); }
  // The registered checkpoint function, or an empty one (for tests and the eviction).
  std::function<void()> CheckpointFunc() const;

  // Only Create can make the key: a dispatcher must get its admission handler.
  class Key {
    friend class InstanceDispatcher;
    Key() = default;
  };
  InstanceDispatcher(Key, const Options& options);

 private:
  struct Run;
  struct InstanceMeta {
    std::int32_t concurrency = kInstanceConcurrency;
  };

  Admission SendRequest(const std::shared_ptr<RequestMeta>& req);
  bool TakeSlot();
  void ReleaseSlot();
  bool Spawn(std::function<void()> fn);
  static void RunTry(const std::shared_ptr<Run>& run);
  static void TryDone(const std::shared_ptr<Run>& run, taskweave::Status st);
  static void AfterPause(const std::shared_ptr<Run>& run);
  static void Finish(const std::shared_ptr<Run>& run, const taskweave::Status& result);

  RequestQueue<std::shared_ptr<RequestMeta>> reqQue_;
  mutable std::shared_mutex recordMu_;
  std::map<std::string, std::string, std::less<>> requestSrc_;
  mutable std::mutex checkpointMu_;
  std::function<void()> checkpoint_;
  const InstanceMeta meta_;
  std::atomic<std::int32_t> inFlight_{0};
  std::atomic<bool> isExit_{false};
  taskweave::common::concurrency::ElasticExecutor& executor_;
  taskweave::common::concurrency::TimerService& timers_;
  const std::chrono::nanoseconds retryPause_;
};

class DispatcherTable final : public Dispatchers {
 public:
  explicit DispatcherTable(InstanceDispatcher::Options options);
  explicit DispatcherTable(const common::BusContext& ctx);

  std::shared_ptr<Dispatcher> CreateDispatcher(std::string_view instanceID) override;
  void DeleteDispatcher(std::string_view instanceID) override;
  std::shared_ptr<Dispatcher> GetDispatcher(std::string_view instanceID) const override;
  std::size_t Size() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, std::shared_ptr<Dispatcher>, Hash, std::equal_to<>> map;
  };
  static constexpr std::size_t kShards = 1024;
  Shard& ShardOf(std::string_view id) { return shards_[Hash{}(id) % kShards]; }
  const Shard& ShardOf(std::string_view id) const { return shards_[Hash{}(id) % kShards]; }

  const InstanceDispatcher::Options options_;
  std::array<Shard, kShards> shards_;
};

// The dispatcher table of the context, made on first use.
DispatcherTable& GetDispatchers(common::BusContext& ctx = common::BusContext::Process());

}  // namespace taskweave::functionbus::proxy::instancemanager::dispatcher
