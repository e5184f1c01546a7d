/*
 * Repeats a usage measurement as steps on a timer service. Run queues the first Poll. A plain
 * measurement is stored at once, while a windowed one passes its first reading to Finish after the
 * window, and both paths meet in ScheduleNext, which queues the step that polls again or ends the
 * chain.
 */
#include "pkg/runtime-manager/metrics/collector/collector.h"

#include "pkg/common/logger/log.h"

namespace taskweave::runtime_manager::metrics::collector {

Measurement Measurement::Plain(std::function<int64_t()> f) {
  Measurement m;
  m.now = std::move(f);
  return m;
}

Measurement Measurement::Windowed(std::chrono::milliseconds window,
                                  std::function<std::string()> first,
                                  std::function<int64_t(const std::string&)> finish) {
  Measurement m;
  m.window = window;
  m.first = std::move(first);
  m.finish = std::move(finish);
  return m;
}

GenericCollector::GenericCollector(std::string name, std::string metricsType,
                                   std::chrono::milliseconds pollInterval, int64_t limit,
                                   Measurement usage)
    : name_(std::move(name)),
      metricsType_(std::move(metricsType)),
      pollInterval_(pollInterval),
      limit_(limit),
      usageFunc_(std::move(usage)) {}

std::shared_ptr<GenericCollector> PrepareGenericCollector(std::string name, std::string metricsType,
                                                          std::chrono::milliseconds pollInterval,
                                                          const std::function<int64_t()>& getLimit,
                                                          Measurement getUsage) {
  const int64_t limit = getLimit ? getLimit() : 0;
  return std::make_shared<GenericCollector>(std::move(name), std::move(metricsType), pollInterval,
                                            limit, std::move(getUsage));
}

// Needs a collector already owned by a shared_ptr, as PrepareGenericCollector makes it, because
// shared_from_this throws otherwise. Call it once, since a second call would start a second chain
// of polls.
void GenericCollector::Run(const common::concurrency::StopSignal* stop,
                           common::concurrency::TimerService& timer) {
  // Without a stop signal the collector never polls.
  if (stop == nullptr) return;
  // Both members are set before the first step is queued, since the steps read them.
  stop_ = *stop;
  timer_ = &timer;
  (void)timer.After(std::chrono::nanoseconds(0), [self = shared_from_this()] { self->Poll(); });
}

void GenericCollector::Poll() {
  // A set first function marks the measurement as windowed. The queued step holds a shared_ptr, so
  // the collector lives at least until that step has run.
  if (usageFunc_.first) {
    std::string first = usageFunc_.first();
    (void)timer_->After(usageFunc_.window, [self = shared_from_this(), first = std::move(first)] {
      self->Finish(first);
    });
    return;
  }
  usage_.store(usageFunc_.now ? usageFunc_.now() : 0, std::memory_order_relaxed);
  // Counted after the usage is stored, so a reader that sees the new count also sees that usage or
  // a later one.
  polls_.fetch_add(1);
  ScheduleNext();
}

void GenericCollector::Finish(const std::string& first) {
  usage_.store(usageFunc_.finish(first), std::memory_order_relaxed);
  polls_.fetch_add(1);
  ScheduleNext();
}

void GenericCollector::ScheduleNext() {
  (void)timer_->After(pollInterval_, [self = shared_from_this()] {
    // The stop is tested here and not in Poll or Finish, so a windowed poll already begun still
    // stores its usage.
    if (self->stop_.Stopped()) {
      common::logger::GetLogger().Warnf("stop channel is closed");
      self->ended_.store(true);
      return;
    }
    self->Poll();
  });
}

}  // namespace taskweave::runtime_manager::metrics::collector
