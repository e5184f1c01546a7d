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
}

void PeriodicPass::Schedule(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  if (stop_ && stop_->Stopped()) {
    common::logger::GetLogger().Infof("%s", stopLog_);
    return;
  }
  timer_ = timers_.After(delay, [this] {
    queue_.Enqueue("periodic-pass", [this] {
      pass_();
      Schedule(period_);
    });
  });
}

}  // namespace taskweave::worker_manager::utils
