// LeaseKeeper: keeps one lease alive by renewing it at a fixed interval (a third of its time to
// live is the usual choice) until Stop() or until the server reports the lease gone. One task
// per keeper; a module keeps one for each registration it holds under a lease.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "pkg/common/etcd3/client.h"

namespace taskweave::common::etcd3 {

class LeaseKeeper {
 public:
  static std::unique_ptr<LeaseKeeper> Start(EtcdClient client, int64_t leaseId,
                                            std::chrono::milliseconds interval);
  ~LeaseKeeper() { Stop(); }
  LeaseKeeper(const LeaseKeeper&) = delete;
  LeaseKeeper& operator=(const LeaseKeeper&) = delete;

  // Ends the renewals (the lease then expires on its own unless revoked). Idempotent.
  void Stop();
  // False once the server answered that the lease no longer exists.
  bool Alive() const { return alive_.load(); }

 private:
  LeaseKeeper() = default;
  void Loop(std::stop_token stop);

  EtcdClient client_;
  int64_t leaseId_ = 0;
  std::chrono::milliseconds interval_{0};
  std::atomic<bool> alive_{true};
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread task_;
};

}  // namespace taskweave::common::etcd3
