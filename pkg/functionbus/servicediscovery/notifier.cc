/*
 * Carries etcd changes to the discovery registry. StartServiceDiscovery gets the context's client,
 * makes a notifier and starts one kept watch for each listed observer; the watch's handler sorts
 * events into put, delete and sync, and EtcdObserver filters puts and deletes by key before it
 * calls the registry. The mutex of the notifier guards its list of watches and its stopped flag
 * together, so no watch can slip in once stopping has begun. Observers have to be added to the
 * list before the start, which works on a copy of it.
 */
#include "pkg/functionbus/servicediscovery/notifier.h"

#include <atomic>

#include "pkg/common/aliasroute/aliasroute.h"
#include "pkg/common/etcd3/kept_watch.h"
#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/logger/log.h"
#include "pkg/functionbus/servicediscovery/registry.h"
#include "pkg/functionbus/utils/etcd.h"

namespace taskweave::functionbus::servicediscovery {

namespace etcd3 = taskweave::common::etcd3;
namespace logger = taskweave::common::logger;
namespace concurrency = taskweave::common::concurrency;

EtcdObserver::EtcdObserver(EtcdEventHandler update, EtcdEventHandler del, EtcdEventHandler sync,
                           std::function<bool(std::string_view)> filter, std::string watchPath)
    : UpdateHandler(std::move(update)),
      DeleteHandler(std::move(del)),
      SyncHandler(std::move(sync)),
      Filter(std::move(filter)),
      WatchPath(std::move(watchPath)) {}

void EtcdObserver::HandleUpdate(const std::any& event) {
  // The pointer form of any_cast gives null for a wrong type instead of throwing, so a foreign
  // payload is logged and dropped.
  const auto* ev = std::any_cast<etcd3::Event>(&event);
  if (!ev) {
    logger::GetLogger().Errorf("not a valid etcd event");
    return;
  }
  // An observer without a filter gets no updates at all: an empty Filter rejects each key rather
  // than letting it through.
  if (Filter && Filter(ev->Key) && UpdateHandler) UpdateHandler(*ev);
}

void EtcdObserver::HandleDelete(const std::any& event) {
  const auto* ev = std::any_cast<etcd3::Event>(&event);
  if (!ev) {
    logger::GetLogger().Errorf("not a valid etcd event");
    return;
  }
  if (Filter && Filter(ev->Key) && DeleteHandler) DeleteHandler(*ev);
}

void EtcdObserver::HandleSync(const std::any& event) {
  // Checked before the payload, so an observer without a sync handler ignores even a malformed
  // event silently. No filter applies, since a sync concerns the whole watch and not one key.
  if (!SyncHandler) return;
  const auto* ev = std::any_cast<etcd3::Event>(&event);
  if (!ev) {
    logger::GetLogger().Errorf("not a valid etcd sync event");
    return;
  }
  SyncHandler(*ev);
}

EtcdNotifier::EtcdNotifier(etcd3::EtcdClient client, concurrency::StopSignal stop, Options options)
    : client_(std::move(client)), stop_(std::move(stop)), options_(options) {
  // Set in the constructor body, after the other members exist: if the signal is already closed,
  // the callback runs right here and uses the mutex, the flag and the list.
  onStop_.emplace(stop_.Token(), std::function<void()>([this] {
                    logger::GetLogger().Warnf("received termination signal to shutdown");
                    StopWatches();
                  }));
}

EtcdNotifier::~EtcdNotifier() { Stop(); }

void EtcdNotifier::Stop() {
  // Must come first and without holding mu_: the running callback takes that mutex itself, so
  // waiting for it under the lock would deadlock. Afterwards no callback can touch this object,
  // which the destructor relies on.
  onStop_.reset();  // waits for a stop callback that is running
  StopWatches();
}

void EtcdNotifier::StopWatches() {
  std::vector<std::unique_ptr<etcd3::KeptWatch>> watches;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    // The watches are moved out under the lock and stopped outside it, because stopping waits for
    // their tasks and would keep StartNotify blocked meanwhile. A repeated call finds an empty
    // list.
    watches.swap(watches_);
  }
  for (auto& w : watches) w->Stop();
}

void EtcdNotifier::AddObservers(const std::vector<std::shared_ptr<Observer>>& observers) {
  // The status is dropped, so one observer that cannot be started does not keep the later ones
  // from starting.
  for (const auto& o : observers) (void)StartNotify(o);
}

taskweave::Status EtcdNotifier::StartNotify(std::shared_ptr<Observer> observer) {
  auto& log = logger::GetLogger();
  std::any object = observer->Object();
  // Points into object, which has to live as long as path is used. The type must be exactly
  // std::string; a character pointer in the any would fail here.
  const auto* path = std::any_cast<std::string>(&object);
  if (!path) {
    log.Errorf("failed to decode object %v to etcd path", "<non-text>");
    return Fail("failed to decode object to etcd path");
  }
  // The slash ends the last path segment: /a/b becomes /a/b/, which does not match a key such as
  // /a/bc/x.
  std::string key = *path + "/";
  etcd3::KeptWatch::Options options;
  options.reopenDelay = options_.reopenDelay;
  // Shared, so that copies of the opener count the same rounds; an atomic could not be copied
  // along with the lambda.
  auto rounds = std::make_shared<std::atomic<int>>(0);
  options.opener = [client = client_, key, rounds,
                    opener = options_.opener](const etcd3::Context& ctx) {
    // Gives the value before the increment: 0 on the first opening, which logs nothing, then 1, 2
    // and so on, each with the reconnect warning.
    const int round = rounds->fetch_add(1);
    if (round > 0) {
      logger::GetLogger().Warnf(
          "the channel received the result may be closed and try to reconnect");
    }
    return opener ? opener(ctx, key, round) : client.Watch(ctx, key, 0, true);
  };
  // Holds the observer by shared pointer, so it lives as long as the watch that calls it, even if
  // the caller lets go of it.
  auto handler = [observer](const etcd3::Event& ev) {
    switch (ev.Type) {
      case etcd3::Event::PUT:
        observer->HandleUpdate(std::any(ev));
        break;
      case etcd3::Event::DELETE:
        observer->HandleDelete(std::any(ev));
        break;
      case etcd3::Event::SYNCED:
        observer->HandleSync(std::any(ev));
        break;
      default:
        logger::GetLogger().Errorf("unsupported event type: %v", ev.Type);
    }
  };
  std::lock_guard lock(mu_);
  // Checked under the mutex StopWatches uses: a watch is either refused here or already in the
  // list being stopped. Asking the signal too covers the moment when it has closed but its
  // callback has not yet taken the lock.
  if (stopped_ || stop_.Stopped()) return Fail("notifier stopped");
  watches_.push_back(etcd3::KeptWatch::Start(client_, etcd3::Context::Background(), std::move(key),
                                             true, std::move(handler), std::move(options)));
  return Ok();
}

taskweave::Result<std::shared_ptr<EtcdNotifier>> NewEtcdNotifier(concurrency::StopSignal stop,
                                                                 common::BusContext& ctx,
                                                                 EtcdNotifier::Options options) {
  auto client = utils::GetEtcdClient(ctx);
  if (!client) {
    logger::GetLogger().Errorf("failed to get etcd client: %s", client.error());
    return Fail(std::move(client).error());
  }
  return std::make_shared<EtcdNotifier>(*client, std::move(stop), options);
}

// The handlers keep a plain reference to the registry, so it must outlive these observers and any
// watch started with them. Only the provider observer handles the sync event.
std::vector<std::shared_ptr<Observer>> BusObservers(Registry& r) {
  using E = const etcd3::Event&;
  return {
      std::make_shared<EtcdObserver>([&r](E ev) { r.UpdateProviderOnObserve(ev); },
                                     [&r](E ev) { r.DeleteProviderOnObserve(ev); },
                                     [&r](E ev) { r.SyncedProviderOnObserve(ev); },
                                     &Registry::WorkerPathFilter, std::string(kWorkersPath)),
      std::make_shared<EtcdObserver>([&r](E ev) { r.UpdateFuncOnObserver(ev); },
                                     [&r](E ev) { r.DeleteFuncOnObserver(ev); }, nullptr,
                                     &Registry::FuncPathFilter, std::string(kFunctionsPath)),
      std::make_shared<EtcdObserver>(
          [&r](E ev) { r.CreateAliasOnObserve(ev); }, [&r](E ev) { r.DeleteAliasOnObserve(ev); },
          nullptr, [](std::string_view key) { return taskweave::common::aliasroute::IsAlias(key); },
          std::string(kAliasesPath)),
      std::make_shared<EtcdObserver>(
          [&r](E ev) { r.UpdateRouteOnObserve(ev); }, [&r](E ev) { r.DeleteRouteOnObserve(ev); },
          nullptr, &Registry::InstanceRoutePathFilter, std::string(kInstancePath)),
  };
}

namespace {
std::mutex& ObserversMu() {
  static std::mutex mu;
  return mu;
}
// Allocated once and never destroyed, so the list stays valid while the process exits. Callers
// must hold ObserversMu while they use the reference.
std::vector<std::shared_ptr<Observer>>& ObserverList() {
  static auto* list = new std::vector<std::shared_ptr<Observer>>();
  return *list;
}
}  // namespace

void AddObserver(std::shared_ptr<Observer> observer) {
  std::lock_guard lock(ObserversMu());
  ObserverList().push_back(std::move(observer));
}

// Returns a copy, so the caller can walk it without the lock; observers added later are not in it.
std::vector<std::shared_ptr<Observer>> Observers() {
  std::lock_guard lock(ObserversMu());
  return ObserverList();
}

taskweave::Result<std::shared_ptr<EtcdNotifier>> StartServiceDiscovery(concurrency::StopSignal stop,
                                                                       common::BusContext& ctx) {
  auto notifier = NewEtcdNotifier(std::move(stop), ctx);
  // On failure no watch has been started. On success events may already be arriving before the
  // caller has the notifier, and an observer that failed to start is not reported here.
  if (!notifier) return notifier;
  (*notifier)->AddObservers(Observers());
  return notifier;
}

}  // namespace taskweave::functionbus::servicediscovery
