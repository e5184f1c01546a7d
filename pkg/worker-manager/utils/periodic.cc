#include "pkg/worker-manager/utils/periodic.h"

#include "pkg/common/logger/log.h"

namespace taskweave::worker_manager::utils {

PeriodicPass::PeriodicPass(common::concurrency::TimerService& timers, KeyedSerialQueue& queue,
                           std::chrono::milliseconds period, std::function<void()> pass,
                           std::string stopLog)
    : timers_(timers),
      queue_(queue),
      period_(period),
      pass_(std::move(pass)),
      stopLog_(std::move(stopLog)) {}

void PeriodicPass::Start(common::concurrency::StopSignal stop) {
  {
    std::lock_guard lock(mu_);
    stop_ = std::move(stop);
  }
  Schedule(std::chrono::milliseconds(0));
}

void PeriodicPass::Stop() {
  common::concurrency::Timer timer;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    timer = timer_;
  }
  timer.StopSync();
  // A callback of an earlier timer may still be handing its run to the queue (the run it queued
  // can already have armed timer_ again): wait for it, so the queue may go after Stop.
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return enqueuing_ == 0; });
}

void PeriodicPass::Schedule(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  if (stop_ && stop_->Stopped()) {
    common::logger::GetLogger().Infof("%s", stopLog_);
    return;
  }
  timer_ = timers_.After(delay, [this] {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      ++enqueuing_;
    }
    queue_.Enqueue("periodic-pass", [this] {
      pass_();
      Schedule(period_);
    });
    std::lock_guard lock(mu_);
    if (--enqueuing_ == 0) idle_.notify_all();
  });
}

}  // namespace taskweave::worker_manager::utils
