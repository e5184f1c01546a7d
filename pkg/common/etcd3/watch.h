// EtcdWatchChan: one watch of a key or a prefix as an ordered queue of Events. A watch from
// revision 0 first delivers the current pairs as PUT events, then one SYNCED, then every later
// change with the value it replaced. One joinable task runs each watch (listing, the etcd
// watch stream and the hand-over to the consumer); the consumer reads ResultChan and may end
// the watch with Stop. The task belongs to the client's connection, which ends and joins the
// watches still running when its last handle goes (their queues then close). Copies of an
// EtcdWatchChan share one watch; every call is safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/common/concurrency/blocking_queue.h"
#include "pkg/common/etcd3/context.h"

namespace taskweave::common::etcd3 {

class EtcdClient;

struct Event {
  enum Kind : int { PUT = 0, DELETE = 1, ERROR = 2, SYNCED = 3 };
  int Type = PUT;
  std::string Key;        // empty for ERROR and SYNCED
  std::string Value;      // new value (PUT), error text (ERROR), local time (SYNCED)
  std::string PrevValue;  // the replaced value, when etcd still had it
  int64_t Rev = 0;        // modification revision of the pair; 0 for ERROR and SYNCED
};

// Capacity of the result queue of a watch.
inline constexpr std::size_t kWatchQueueSize = 200;

class EtcdWatchChan {
 public:
  using Queue = concurrency::BlockingQueue<Event>;

  // The consumer's queue. It is closed when the watch ends by itself (a failed listing, an
  // etcd error, the etcd stream closing); it stays open after Stop or the caller's context
  // ending.
  Queue ResultChan() const;
  // Cancels the watch and returns once its task has ended; events not yet delivered are
  // dropped. Idempotent.
  void Stop() const;

  // Used by EtcdClient::Watch.
  static EtcdWatchChan Start(const EtcdClient& client, const Context& parent, std::string key,
                             int64_t revision, bool recursive);
  // A watch without a task over a queue that something else fills (fakes in tests).
  static EtcdWatchChan FromQueue(Queue queue);

  struct State;

 private:
  explicit EtcdWatchChan(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// The local time as a SYNCED event carries it.
std::string SyncedTimeText();

}  // namespace taskweave::common::etcd3
