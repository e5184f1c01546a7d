// InstanceKeeper: keeps a system function's instance running once the bootstrap has one. It
// follows the instance records under a prefix through a kept etcd watch; when a deletion leaves
// no record (the instance was killed, crashed or lost with its node), the leader creates the
// next instance, retrying a failed creation after a back-off that doubles up to a bound. A
// follower creates nothing; it looks again every recheck interval while no record is there, so
// that it takes over when it comes to lead.
//
// The keeper owns one joinable task and the watch's task. Stop() (or the parent stop signal)
// ends both within the time-out of the watch's step: a creation in flight is cancelled through
// its stop token, and a back-off or recheck wait ends at once. Start and Stop may be called from
// any thread; the callbacks run on the keeper's task, one at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>

#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/etcd3/client.h"
#include "pkg/common/etcd3/kept_watch.h"
#include "pkg/common/result/result.h"

namespace taskweave::worker_manager::functionbootstrap {

struct KeeperOptions {
  std::string name;    // the function, for the log
  std::string prefix;  // its instance records
  // True while this process leads; empty: it leads.
  std::function<bool()> leads;
  // Creates one instance; `stop` cancels the call.
  std::function<Status(std::stop_token stop)> create;
  std::chrono::milliseconds backoff{1000};      // after the first failed creation
  std::chrono::milliseconds maxBackoff{30000};  // the bound of the doubling
  std::chrono::milliseconds recheck{2000};      // a follower's look at its role
  // Waits between attempts (tests); false ends the keeper. Empty: a timed wait on the stop.
  std::function<bool(std::chrono::milliseconds)> wait;
  common::concurrency::StopSignal parent;  // ends the keeper with it
  // Whether the function has an instance now: a first listing without a record is then a
  // deletion missed between the bootstrap's read and the watch.
  bool present = false;
};

class InstanceKeeper {
 public:
  // Opens the watch on client and starts the task.
  static std::unique_ptr<InstanceKeeper> Start(common::etcd3::EtcdClient client,
                                               KeeperOptions options);
  ~InstanceKeeper();  // Stop
  InstanceKeeper(const InstanceKeeper&) = delete;
  InstanceKeeper& operator=(const InstanceKeeper&) = delete;

  // Ends the task and the watch and waits for them. Idempotent.
  void Stop();

 private:
  explicit InstanceKeeper(KeeperOptions options);

  void OnEvent(const common::etcd3::Event& ev);
  void Loop(std::stop_token stop);
  bool Pause(std::stop_token stop, std::chrono::milliseconds d);

  KeeperOptions options_;
  std::mutex mu_;
  std::condition_variable_any changed_;
  std::set<std::string> records_;  // under mu_
  bool listed_ = false;            // under mu_: the first listing is in
  bool gone_ = false;              // under mu_: no record since a deletion
  std::uint64_t deletions_ = 0;    // under mu_: the deletions that left no record
  std::unique_ptr<common::etcd3::KeptWatch> watch_;
  std::jthread task_;
  std::optional<std::stop_callback<std::function<void()>>> onParentStop_;
};

}  // namespace taskweave::worker_manager::functionbootstrap
