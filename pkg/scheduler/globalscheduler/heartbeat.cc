/*
 * Pulls metrics from domain schedulers at a fixed interval and, after a run of failures, has the
 * silent one replaced. Start makes a watch per name with two sides: a ticker whose ticks submit
 * pull to the executor, and a supervise task waiting on the watch's channel. When failures reach
 * handOverAfter, pull passes that channel to onFailure_; names and addresses arriving on it go
 * into the tree, and an address starts a new watch. Tasks are counted under mu_, and Stop waits
 * until none is left.
 */
#include "pkg/scheduler/globalscheduler/heartbeat.h"

#include <grpcpp/grpcpp.h>

#include <atomic>

#include "domainscheduler_service.grpc.pb.h"
#include "pkg/common/gofmt/forms.h"
#include "pkg/common/logger/log.h"

namespace taskweave::scheduler::globalscheduler {

namespace concurrency = taskweave::common::concurrency;
namespace gofmt = taskweave::common::gofmt;
namespace logger = taskweave::common::logger;
namespace pb = ::scheduler;

// Shared by the ticks, the pull and the supervisor, so it lives until the last of them lets go,
// even after leaving watches_.
struct Heartbeats::Watch {
  std::string name;
  std::string address;
  int level = 0;
  ReplacementChannel channel;
  concurrency::Timer ticker;
  std::atomic<bool> ended{false};
  // Touched by one pull at a time.
  taskweave::common::grpcconn::ClientConn conn;
  int failures = 0;
  std::atomic<bool> pulling{false};
  // A copy of failures that other threads may read through Failures; the plain counter belongs to
  // the running pull.
  std::atomic<int> shownFailures{0};
};

Heartbeats::Heartbeats(Tree& tree, HandOverFunc onFailure, HeartbeatSettings settings)
    : tree_(tree),
      onFailure_(std::move(onFailure)),
      settings_(std::move(settings)),
      timers_(settings_.timers ? *settings_.timers : concurrency::TimerService::Default()),
      executor_(settings_.executor ? *settings_.executor
                                   : concurrency::ElasticExecutor::Default()) {}

Heartbeats::~Heartbeats() { Stop(); }

// Refuses once stopped_ is set, so from then on the count can only fall. Each true must be paired
// with one endTask, also when the executor refuses the task.
bool Heartbeats::startTask() {
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  ++tasks_;
  return true;
}

void Heartbeats::endTask() {
  std::lock_guard lock(mu_);
  // Notifies with the lock held, so that Stop cannot return, and the object end, while cv_ is
  // still in use.
  if (--tasks_ == 0) cv_.notify_all();
}

// Gives -1 for a name without a watch, which keeps it apart from 0, a healthy one.
int Heartbeats::Failures(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = watches_.find(name);
  return it == watches_.end() ? -1 : it->second->shownFailures.load();
}

// A second Start for a name takes over its slot. The old watch is swapped out under the lock but
// shut down outside it; closing its channel releases its supervisor.
void Heartbeats::Start(const std::string& name, const std::string& address, int level) {
  logger::GetLogger().Infof("starting a new dss heartbeat routine, name: %s, addr: %s, level: %d",
                            name, address, level);
  auto w = std::make_shared<Watch>();
  w->name = name;
  w->address = address;
  w->level = level;
  std::shared_ptr<Watch> previous;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    auto& slot = watches_[name];
    previous = std::move(slot);
    slot = w;
  }
  if (previous) {
    previous->ended = true;
    previous->ticker.Stop();
    previous->channel.Close();
  }
  if (startTask()) {
    if (!executor_.Submit([this, w] {
          supervise(w);
          endTask();
        })) {
      endTask();
    }
  }
  // The ticker holds the watch weakly: the watch holds the ticker.
  w->ticker = timers_.Every(settings_.interval, [this, weak = std::weak_ptr<Watch>(w)] {
    if (auto watch = weak.lock()) tick(watch);
  });
}

void Heartbeats::tick(const std::shared_ptr<Watch>& w) {
  // The exchange claims the pull: a tick that finds it claimed is skipped, not queued, so a slow
  // scheduler has one pull at a time. Each path that submits nothing must release the claim, or no
  // later tick would pull again.
  if (w->ended || w->pulling.exchange(true)) return;  // the previous pull still runs
  if (!startTask()) {
    w->pulling = false;
    return;
  }
  if (!executor_.Submit([this, w] {
        pull(w);
        w->pulling = false;
        endTask();
      })) {
    w->pulling = false;
    endTask();
  }
}

void Heartbeats::pull(const std::shared_ptr<Watch>& w) {
  auto& log = logger::GetLogger();
  // The connection is dialled by the first pull and kept for the later ones, failed pulls
  // included.
  if (!w->conn) {
    // A heartbeat that ends (replaced, or the heartbeats stop) stops dialling.
    auto dial = settings_.dial;
    dial.cancelled = [w] { return w->ended.load(); };
    auto conn = scheduler::common::DialConnectionWithRetry(w->address, settings_.mutualTLS, dial);
    if (!conn) {
      log.Errorf("failed to dial domain scheduler %s address %s, error: %s", w->name, w->address,
                 conn.error());
      w->ended = true;
      w->ticker.Stop();
      return;
    }
    w->conn = std::move(*conn);
  }
  auto stub = pb::DomainSchedulerService::NewStub(w->conn);
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + settings_.pullTimeout);
  pb::PullMetricsResponse rsp;
  const auto st = stub->PullMetrics(&ctx, pb::PullMetricsRequest{}, &rsp);
  if (st.ok()) {
    // Only failures in a row count: with handOverAfter at 3, two failures, a success and a failure
    // leave the count at 1.
    w->failures = 0;
    w->shownFailures = 0;
    return;
  }
  const std::string err =
      gofmt::GrpcErrorText(static_cast<int>(st.error_code()), st.error_message());
  w->shownFailures = ++w->failures;
  log.Warnf("failed to pull metrics from %s, address is %s, error: %s, failed times: %d", w->name,
            w->address, err, w->failures);
  if (w->failures < settings_.handOverAfter) return;
  log.Warnf("failed to pull metrics from %s exceeded %d times, error: %s", w->name,
            settings_.handOverAfter, err);
  // When the hand-over is refused the watch stays active with its count kept, so the next failed
  // pull asks again.
  if (auto taken = onFailure_(w->name, w->level, w->channel); !taken) {
    log.Warnf("failed to execute on dss heartbeat failure, error: %s", taken.error());
    return;
  }
  // The provider replaces it; this heartbeat ends, its supervisor waits for the replacement.
  w->ended = true;
  w->ticker.Stop();
  w->conn.reset();
}

// A name may come before the address. For a watch on "a", the name "b" renames the node, and the
// address that follows is then set on "b" and starts the heartbeat of "b".
void Heartbeats::supervise(const std::shared_ptr<Watch>& w) {
  auto& log = logger::GetLogger();
  std::string name = w->name;
  while (auto got = w->channel.Take()) {
    if (got->kind == Replacement::kName) {
      log.Infof("received newNode %s from channel, trying to update topology", got->text);
      if (auto st = tree_.updateNonLeafNode(name, got->text); !st) {
        log.Errorf("failed to update non leaf node %s with new node %s in topology, error: %s",
                   name, got->text, st.error());
        break;
      }
      name = got->text;
      continue;
    }
    log.Infof(
        "received newNode address %s for %s from channel, trying to update node address and "
        "start a new heartbeat routine",
        got->text, name);
    if (auto st = tree_.updateNonLeafNodeAddr(name, got->text); !st) {
      log.Errorf("failed to update non leaf node address with new address %s, error: %s", got->text,
                 st.error());
      break;
    }
    {
      std::lock_guard lock(mu_);
      // Looks under the watch's original name, which a rename does not change in the map, and
      // erases only its own entry: another Start may have filled the slot meanwhile.
      if (auto it = watches_.find(w->name); it != watches_.end() && it->second == w) {
        watches_.erase(it);
      }
    }
    // If Stop came in between, Start sees stopped_ and adds nothing.
    Start(name, got->text, w->level);
    break;
  }
  // A provider's later send finds the hand-over closed.
  w->channel.Close();
}

void Heartbeats::StopOne(const std::string& name) {
  std::shared_ptr<Watch> w;
  {
    std::lock_guard lock(mu_);
    auto it = watches_.find(name);
    if (it == watches_.end()) return;
    w = std::move(it->second);
    watches_.erase(it);
  }
  w->ended = true;
  // Called without mu_, because a tick in progress takes mu_ in startTask.
  w->ticker.StopSync();
  w->channel.Close();
}

void Heartbeats::Stop() {
  std::map<std::string, std::shared_ptr<Watch>> all;
  {
    std::lock_guard lock(mu_);
    // Set in the same locked step that empties the map, so no Start can slip a watch in that this
    // loop would miss.
    stopped_ = true;
    all.swap(watches_);
  }
  for (auto& [_, w] : all) {
    w->ended = true;
    w->ticker.StopSync();
    w->channel.Close();
  }
  std::unique_lock lock(mu_);
  // Tasks use this object, so it may not end before they do. Closing the channels above is what
  // lets waiting supervisors finish; a running pull is bounded by its deadline or its cancelled
  // dial.
  cv_.wait(lock, [this] { return tasks_ == 0; });
}

}  // namespace taskweave::scheduler::globalscheduler
