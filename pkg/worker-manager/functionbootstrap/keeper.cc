// The keeper's road: the watch's events keep the set of instance records; a deletion that
// empties it wakes the task, which (on the leader) creates the next instance, backing off
// between failed creations.
#include "pkg/worker-manager/functionbootstrap/keeper.h"

#include <algorithm>
#include <utility>

#include "pkg/common/gofmt/forms.h"
#include "pkg/common/logger/log.h"

namespace taskweave::worker_manager::functionbootstrap {
namespace {

namespace etcd3 = common::etcd3;
using common::logger::GetLogger;

}  // namespace

// The lambdas hold a plain pointer, which stays valid because the keeper lives on the heap and
// Stop joins the task before it is destroyed. The task exists before the parent's callback is
// registered, since that callback runs at once if the parent has already stopped.
std::unique_ptr<InstanceKeeper> InstanceKeeper::Start(etcd3::EtcdClient client,
                                                      KeeperOptions options) {
  std::unique_ptr<InstanceKeeper> k(new InstanceKeeper(std::move(options)));
  k->task_ = std::jthread([self = k.get()](std::stop_token stop) { self->Loop(stop); });
  k->onParentStop_.emplace(k->options_.parent.Token(),
                           std::function<void()>([self = k.get()] { self->task_.request_stop(); }));
  k->watch_ = etcd3::KeptWatch::Start(
      std::move(client), etcd3::Context::Background(), k->options_.prefix, true,
      [self = k.get()](const etcd3::Event& ev) { self->OnEvent(ev); });
  return k;
}

InstanceKeeper::InstanceKeeper(KeeperOptions options) : options_(std::move(options)) {}

InstanceKeeper::~InstanceKeeper() { Stop(); }

void InstanceKeeper::Stop() {
  // Resetting the callback waits for one that is running on another thread, so none touches task_
  // afterwards.
  onParentStop_.reset();
  task_.request_stop();
  if (task_.joinable()) task_.join();
  if (watch_ != nullptr) watch_->Stop();
}

void InstanceKeeper::OnEvent(const etcd3::Event& ev) {
  std::lock_guard lock(mu_);
  bool emptied = false;
  switch (ev.Type) {
    case etcd3::Event::PUT:
      records_.insert(ev.Key);
      gone_ = false;
      break;
    case etcd3::Event::DELETE:
      // A deletion counts only if its key was known and was the last one; a repeated one for an
      // unknown key changes nothing.
      emptied = records_.erase(ev.Key) != 0 && records_.empty();
      break;
    case etcd3::Event::SYNCED:
      // Only the first listing is judged against present; later ones, after the watch resumes, are
      // left to their own events.
      if (!listed_) {
        listed_ = true;
        emptied = options_.present && records_.empty();
      }
      break;
    default:
      break;
  }
  if (emptied) {
    gone_ = true;
    ++deletions_;
    changed_.notify_all();
  }
}

bool InstanceKeeper::Pause(std::stop_token stop, std::chrono::milliseconds d) {
  if (stop.stop_requested()) return false;
  if (options_.wait) return options_.wait(d) && !stop.stop_requested();
  std::unique_lock lock(mu_);
  // The predicate stays false, so notifications from OnEvent do not cut a back-off short; the time
  // or the stop ends it.
  changed_.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

void InstanceKeeper::Loop(std::stop_token stop) {
  auto& log = GetLogger();
  int failures = 0;
  bool toldFollower = false;
  while (true) {
    std::uint64_t deletions = 0;
    {
      std::unique_lock lock(mu_);
      // gone_ stays true after a failed creation, so the next pass continues here at once, unless
      // a record put during the pause has cleared it.
      if (!changed_.wait(lock, stop, [this] { return gone_; })) return;
      deletions = deletions_;
    }
    if (options_.leads && !options_.leads()) {
      if (!toldFollower) {
        log.Infof("the %s instance is gone; the leader creates the next one", options_.name);
        toldFollower = true;
      }
      if (!Pause(stop, options_.recheck)) return;
      std::lock_guard lock(mu_);
      if (!gone_) toldFollower = false;  // the leader has replaced it
      continue;
    }
    toldFollower = false;
    log.Warnf("the %s instance is gone, creating the next one", options_.name);
    auto st = options_.create(stop);
    if (st) {
      log.Warnf("created the next %s instance", options_.name);
      failures = 0;
      std::lock_guard lock(mu_);
      // A deletion since the attempt began is that of the new instance: it is replaced too.
      if (deletions_ == deletions) gone_ = false;
      continue;
    }
    // A creation cancelled by the stop is not logged as a failure.
    if (stop.stop_requested()) return;
    // With 100ms and a bound of 250ms the delays are 100, 200, then 250 instead of 400. Limiting
    // the shift to 20 keeps the factor from overflowing after many failures.
    const std::chrono::milliseconds delay = std::min(
        options_.maxBackoff, options_.backoff * (std::int64_t{1} << std::min(failures, 20)));
    ++failures;
    log.Errorf("failed to create the next %s instance, retrying in %s: %s", options_.name,
               common::gofmt::FormatDuration(delay), st.error().Text());
    if (!Pause(stop, delay)) return;
  }
}

}  // namespace taskweave::worker_manager::functionbootstrap
