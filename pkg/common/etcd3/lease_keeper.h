// LeaseKeeper: keeps one lease alive by renewing it at a fixed interval (a third of its time to
// live is the usual choice) until Stop() or until the server reports the lease gone, which
// calls the optional onLost handler on the keeper's task. One task per keeper; a module keeps
// one for each registration it holds under a lease. Stop() ends the renewals and waits for the
// task; from onLost itself it returns at once (the keeper may even be destroyed there).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "pkg/common/etcd3/client.h"
#include "pkg/common/etcd3/own_task.h"

namespace taskweave::common::etcd3 {

class LeaseKeeper {
 public:
  static std::unique_ptr<LeaseKeeper> Start(EtcdClient client, int64_t leaseId,
                                            std::chrono::milliseconds interval,
                                            std::function<void()> onLost = nullptr);
  ~LeaseKeeper() { Stop(); }
  LeaseKeeper(const LeaseKeeper&) = delete;
  LeaseKeeper& operator=(const LeaseKeeper&) = delete;

  // Ends the renewals (the lease then expires on its own unless revoked). Idempotent.
  void Stop() { task_.Stop(); }
  // False once the server answered that the lease no longer exists.
  bool Alive() const;

  struct Core;  // what the task uses, shared with it

 private:
  LeaseKeeper() = default;
  std::shared_ptr<Core> core_;
  OwnTask task_;
};

}  // namespace taskweave::common::etcd3
