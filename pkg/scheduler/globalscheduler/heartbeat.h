// The heartbeat of the domain schedulers in the tree: a ticker of the timer service pulls each
// one's metrics every second on the executor; after three failed pulls in a row the provider
// is asked to take the domain scheduler over. A provider that replaces it sends the
// replacement's name and then its address through an unbuffered hand-over; the watch's
// supervisor renames the node, sets its address (the tree stores the records and tells the
// local schedulers) and starts a heartbeat for the replacement. Calls are safe from any thread;
// Stop ends every watch and waits for the tasks in flight.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/common/concurrency/elastic_executor.h"
#include "pkg/common/concurrency/rendezvous.h"
#include "pkg/common/concurrency/timer_service.h"
#include "pkg/common/result/result.h"
#include "pkg/common/tls/tls.h"
#include "pkg/scheduler/common/utils.h"
#include "pkg/scheduler/globalscheduler/provider.h"
#include "pkg/scheduler/globalscheduler/tree.h"

namespace taskweave::scheduler::globalscheduler {

// Success: the provider has taken the domain scheduler over and will send on the channel.
using HandOverFunc =
    std::function<Status(const std::string& name, int level, ReplacementChannel channel)>;

struct HeartbeatSettings {
  std::chrono::milliseconds interval{1000};
  std::chrono::milliseconds pullTimeout{5000};
  int handOverAfter = 3;  // failed pulls in a row
  taskweave::common::tls::MutualTLSConfig mutualTLS;
  scheduler::common::DialRetryOptions dial;
  taskweave::common::concurrency::TimerService* timers = nullptr;       // null: the process's
  taskweave::common::concurrency::ElasticExecutor* executor = nullptr;  // null: the process's
};

class Heartbeats {
 public:
  Heartbeats(Tree& tree, HandOverFunc onFailure, HeartbeatSettings settings = {});
  ~Heartbeats();  // Stop()
  Heartbeats(const Heartbeats&) = delete;
  Heartbeats& operator=(const Heartbeats&) = delete;

  // Starts (or restarts) watching the domain scheduler.
  void Start(const std::string& name, const std::string& address, int level);
  void StopOne(const std::string& name);
  void Stop();

  // Failed pulls in a row of a watched name; -1 when not watched (tests).
  int Failures(const std::string& name) const;

 private:
  struct Watch;
  void tick(const std::shared_ptr<Watch>& w);
  void pull(const std::shared_ptr<Watch>& w);
  void supervise(const std::shared_ptr<Watch>& w);
  bool startTask();
  void endTask();

  Tree& tree_;
  const HandOverFunc onFailure_;
  const HeartbeatSettings settings_;
  taskweave::common::concurrency::TimerService& timers_;
  taskweave::common::concurrency::ElasticExecutor& executor_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<Watch>> watches_;
  int tasks_ = 0;
  bool stopped_ = false;
};

}  // namespace taskweave::scheduler::globalscheduler
