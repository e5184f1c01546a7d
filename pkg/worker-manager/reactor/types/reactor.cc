/*
 * Carries events from sources to handlers through a map of the latest event per key and a queue
 * that holds only the keys. Add writes the map before it queues the key, so the worker that takes
 * the key finds that event or a newer one. The worker then runs the handler and either settles the
 * key or queues it for a retry. Generation numbers tell it whether the event it handled is still
 * the latest. On shutdown the sources end before the queue and the workers.
 */
#include "pkg/worker-manager/reactor/types/reactor.h"

#include <exception>
#include <utility>

#include "pkg/common/etcdkey/etcdkey.h"
#include "pkg/common/logger/log.h"

namespace taskweave::worker_manager::reactor::types {

namespace {

namespace wq = common::k8sclient::workqueue;
using common::logger::GetLogger;
using eventsource::Event;

// The queue item of an event: its kind and key (a kind never holds a NUL).
std::string ItemOf(const Event& e) {
  std::string item;
  item.reserve(e.Kind.size() + 1 + e.KeyRef.size());
  // Without a separator, kind "ab" with key "c" and kind "a" with key "bc" would become the same
  // item.
  item.append(e.Kind).push_back('\0');
  item.append(e.KeyRef);
  return item;
}

common::concurrency::ElasticExecutor::Options WorkerThreads() {
  common::concurrency::ElasticExecutor::Options o;
  o.stackSize = 1024 * 1024;  // handlers decode records and call servers
  o.shards = 1;
  return o;
}

}  // namespace

// The queue is made in the body because it needs the clock and timers chosen there; no worker is
// submitted before Run, so none sees it unset.
Reactor::Reactor(int workerNum, Options options)
    : options_(options), workerNum_(workerNum), executor_(WorkerThreads()) {
  auto& clock = options_.clock ? *options_.clock : common::concurrency::SystemClock();
  auto& timers = options_.timers ? *options_.timers : common::concurrency::TimerService::Default();
  queue_ = std::make_unique<wq::Queue>(
      wq::DefaultControllerRateLimiter(kRetryQPS, kRetryBurst, clock), timers);
}

Reactor::~Reactor() { Stop(); }

std::unique_ptr<Reactor> NewReactor(int workerNum, Reactor::Options options) {
  return std::make_unique<Reactor>(workerNum, options);
}

void Reactor::RegisterEventSource(std::shared_ptr<eventsource::EventProvisioner> source,
                                  const std::string& name) {
  std::unique_lock lock(regMu_);
  // Run takes its copy of the sources once, so one registered after that is not started, though
  // Stop still stops it.
  eventSources_[name] = std::move(source);
}

void Reactor::RegisterEventHandler(std::shared_ptr<eventsource::EventHandler> handler,
                                   const std::string& kind) {
  std::unique_lock lock(regMu_);
  eventHandlerMap_[kind] = std::move(handler);
}

std::vector<std::string> Reactor::SourceNames() const {
  std::shared_lock lock(regMu_);
  std::vector<std::string> out;
  for (const auto& [name, _] : eventSources_) out.push_back(name);
  return out;
}

std::vector<std::string> Reactor::HandlerKinds() const {
  std::shared_lock lock(regMu_);
  std::vector<std::string> out;
  for (const auto& [kind, _] : eventHandlerMap_) out.push_back(kind);
  return out;
}

void Reactor::Add(Event event) {
  std::string item = ItemOf(event);
  auto latest = std::make_shared<const Event>(std::move(event));
  {
    std::lock_guard lock(latestMu_);
    Slot& slot = latest_[item];
    slot.event = std::move(latest);
    // One counter serves all keys, so a slot that was erased and made again does not get an old
    // number back.
    slot.generation = ++generation_;
  }
  // A new state of the key gets its own retries.
  queue_->Forget(item);
  queue_->Add(item);
}

void Reactor::Run(common::concurrency::StopSignal stop) {
  auto& log = GetLogger();
  {
    std::lock_guard lock(runMu_);
    // A reactor that has quit cannot be run again.
    if (running_ || quit_.Stopped()) return;
    running_ = true;
    // Quit must not take runMu_. If the signal is already closed, the callback runs right here
    // with the lock held, and Stop holds the same lock while it waits for a callback on another
    // thread.
    onStop_.emplace(stop.Token(), std::function<void()>([this] {
                      GetLogger().Warnf("stop channel is closed");
                      GetLogger().Warnf("closing queue of reactor");
                      Quit();
                    }));
  }
  std::vector<std::pair<std::string, std::shared_ptr<eventsource::EventProvisioner>>> sources;
  {
    std::shared_lock lock(regMu_);
    // Copied so that Start runs without regMu_; a source may then register something from its
    // Start.
    sources.assign(eventSources_.begin(), eventSources_.end());
  }
  for (const auto& [name, source] : sources) {
    if (source == nullptr) continue;
    if (auto st = source->Start(stop); !st) {
      log.Warnf("failed to start adapter for eventSource %s", name);
    }
  }
  for (int i = 0; i < workerNum_; ++i) {
    if (!executor_.Submit([this] { WorkerTask(); })) break;
  }
  log.Infof("reactor's workers coroutine are running");
}

void Reactor::Quit() {
  // Closed before the queue, so a worker that leaves runWorker because of the shutdown ends at
  // once and does not sit out the restart delay.
  quit_.Stop();
  queue_->ShutDown();
}

void Reactor::Stop() {
  {
    std::lock_guard lock(runMu_);
    // Waits for a stop callback running in another thread.
    onStop_.reset();
  }
  std::map<std::string, std::shared_ptr<eventsource::EventProvisioner>> sources;
  {
    std::unique_lock lock(regMu_);
    // Leaves the map empty, so a second Stop finds no source to stop.
    sources.swap(eventSources_);
  }
  // The sources deliver into this reactor: they end (and join their tasks) first. A stop of the
  // leader's signal on another thread may still be stopping them; Stop waits for that too.
  for (auto& [name, source] : sources) source->Stop();
  sources.clear();
  Quit();
  executor_.Stop();
}

void Reactor::WorkerTask() {
  for (;;) {
    runWorker();
    // Reached when the queue has shut down or a handler threw. In the second case the wait times
    // out and the loop starts again.
    if (quit_.WaitFor(options_.workerRestartDelay)) return;
  }
}

void Reactor::runWorker() {
  while (processNextItem()) {
  }
}

void Reactor::Settle(const std::string& item, std::uint64_t generation) {
  std::lock_guard lock(latestMu_);
  auto it = latest_.find(item);
  // If an event was taken as generation 5 and Add stored 6 while it was handled, the slot stays
  // for the next pass.
  if (it != latest_.end() && it->second.generation == generation) latest_.erase(it);
}

bool Reactor::processNextItem() {
  auto item = queue_->Get();
  if (!item) return false;
  std::shared_ptr<const Event> event;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(latestMu_);
    auto it = latest_.find(*item);
    if (it != latest_.end()) {
      event = it->second.event;
      generation = it->second.generation;
    }
  }
  if (event == nullptr) {
    // A retry of a key whose latest event has been handled since.
    queue_->Done(*item);
    return true;
  }
  auto& log = GetLogger();
  Status st = Ok();
  bool restart = false;
  try {
    st = ProcessItem(*event);
  } catch (const std::exception& e) {
    // A handler must not throw: the event counts as failed and this worker loop restarts.
    log.Errorf("event handler of %s failed: %s", event->Kind, e.what());
    st = Fail(e.what());
    restart = true;
  }
  if (st) {
    queue_->Forget(*item);
    Settle(*item, generation);
  } else if (queue_->NumRequeues(*item) >= kMaxRequeues) {
    log.Errorf("gave up process %s with error %s", event->SourceType, st.error().Text());
    queue_->Forget(*item);
    Settle(*item, generation);
    log.Errorf("dropped the %s event of %s %s: %s", event->EventType, event->Kind,
               common::etcdkey::AnonymizeTenantCommonEtcdKey(event->KeyRef), st.error().Text());
  } else {
    // The slot stays in the map, so the retry handles whatever event is the latest by then.
    queue_->AddRateLimited(*item);
  }
  // Needed on every path after Get: until then the queue counts the key as being worked on and
  // gives it to no other worker.
  queue_->Done(*item);
  return !restart;
}

Status Reactor::ProcessItem(const Event& event) {
  auto& log = GetLogger();
  log.Infof("processing change of function %s", event.Kind);
  std::shared_ptr<eventsource::EventHandler> handler;
  {
    std::shared_lock lock(regMu_);
    auto it = eventHandlerMap_.find(event.Kind);
    // The copied pointer keeps the handler alive while it runs without the lock, even if another
    // one is registered for the kind meanwhile.
    if (it != eventHandlerMap_.end()) handler = it->second;
  }
  if (handler == nullptr) {
    log.Errorf("unknown event kind %s", event.Kind);
    return Fail("unKnowKind event");
  }
  return handler->HandleEvent(event);
}

}  // namespace taskweave::worker_manager::reactor::types
