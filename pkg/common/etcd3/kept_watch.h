// KeptWatch: the watch behind a cache of a key or prefix. It reopens the watch from revision 0
// whenever its queue closes, and after every re-listing (at its SYNCED) it hands the handler
// a DELETE for each key the previous rounds delivered and the new listing no longer holds, so
// a cache also forgets what was deleted while no watch was open. The handler runs on the
// keeper's own task, one event at a time. Stop() ends it and waits for the task and its watch;
// from the handler itself it only asks for the end, which follows once the handler returns
// (the KeptWatch may even be destroyed there).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "pkg/common/etcd3/client.h"
#include "pkg/common/etcd3/own_task.h"
#include "pkg/common/etcd3/watch.h"

namespace taskweave::common::etcd3 {

// The bookkeeping of KeptWatch, apart so that it can be driven without a server: feed it every
// event of every round in order and deliver what it returns.
class ResyncTracker {
 public:
  // A new round (a fresh watch from revision 0) begins.
  void BeginRound();
  // The events to deliver for ev: ev itself, preceded at a re-listing's SYNCED by the
  // DELETEs of keys that were not listed.
  std::vector<Event> Apply(Event ev);
  std::size_t KnownKeys() const { return known_.size(); }

 private:
  std::map<std::string, std::string> known_;  // key → last value
  std::set<std::string> listed_;
  bool listing_ = false;
};

class KeptWatch {
 public:
  using Handler = std::function<void(const Event&)>;
  // Opens one round's watch; the default opens client.Watch(ctx, key, 0, recursive).
  using Opener = std::function<EtcdWatchChan(const Context& ctx)>;

  struct Options {
    std::chrono::milliseconds reopenDelay{1000};
    Opener opener;  // for tests; empty means the client's watch
  };

  KeptWatch(const KeptWatch&) = delete;
  KeptWatch& operator=(const KeptWatch&) = delete;
  ~KeptWatch() { Stop(); }

  static std::unique_ptr<KeptWatch> Start(EtcdClient client, const Context& parent, std::string key,
                                          bool recursive, Handler handler, Options options);
  static std::unique_ptr<KeptWatch> Start(EtcdClient client, const Context& parent, std::string key,
                                          bool recursive, Handler handler) {
    return Start(std::move(client), parent, std::move(key), recursive, std::move(handler),
                 Options{});
  }
  void Stop();

  struct Core;  // what the task uses, shared with it

 private:
  KeptWatch() = default;

  std::shared_ptr<Core> core_;
  OwnTask task_;
};

}  // namespace taskweave::common::etcd3
