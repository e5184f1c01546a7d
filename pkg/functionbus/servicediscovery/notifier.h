// The etcd notifier of the discovery registry: one kept watch per observer. Each watch first
// delivers every key under the observer's path as a put, then a sync event, then every change;
// a watch whose queue closes is re-opened (after a short pause, so a down etcd does not make it
// spin) and delivers the present keys again, and the keys deleted meanwhile as deletions. Events
// of one observer are handled one by one in order; observers run at the same time.
//
// The notifier owns its watches: they end when the stop signal closes, at Stop() or when the
// notifier goes away. AddObservers and Stop may be called from any thread.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/etcd3/client.h"
#include "pkg/common/etcd3/watch.h"
#include "pkg/common/result/result.h"
#include "pkg/functionbus/common/bus_context.h"

namespace taskweave::common::etcd3 {
class KeptWatch;
}

namespace taskweave::functionbus::servicediscovery {

class Registry;

class Observer {
 public:
  virtual ~Observer() = default;
  virtual void HandleDelete(const std::any& event) = 0;
  virtual void HandleSync(const std::any& event) = 0;
  virtual void HandleUpdate(const std::any& event) = 0;
  // The watch path.
  virtual std::any Object() const = 0;
};

using EtcdEventHandler = std::function<void(const taskweave::common::etcd3::Event&)>;

class EtcdObserver final : public Observer {
 public:
  EtcdObserver(EtcdEventHandler update, EtcdEventHandler del, EtcdEventHandler sync,
               std::function<bool(std::string_view)> filter, std::string watchPath);
  void HandleDelete(const std::any& event) override;
  void HandleSync(const std::any& event) override;
  void HandleUpdate(const std::any& event) override;
  std::any Object() const override { return WatchPath; }

  EtcdEventHandler UpdateHandler;
  EtcdEventHandler DeleteHandler;
  EtcdEventHandler SyncHandler;  // may be empty
  std::function<bool(std::string_view)> Filter;
  std::string WatchPath;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void AddObservers(const std::vector<std::shared_ptr<Observer>>& observers) = 0;
  virtual taskweave::Status StartNotify(std::shared_ptr<Observer> observer) = 0;
};

class EtcdNotifier final : public Notifier {
 public:
  struct Options {
    // Pause before a closed watch is re-opened.
    std::chrono::milliseconds reopenDelay{1000};
    // Opens one round's watch of key (round 0 first); empty: the client's watch from revision 0.
    // For tests.
    std::function<taskweave::common::etcd3::EtcdWatchChan(
        const taskweave::common::etcd3::Context& ctx, const std::string& key, int round)>
        opener;
  };
  EtcdNotifier(taskweave::common::etcd3::EtcdClient client,
               taskweave::common::concurrency::StopSignal stop, Options options);
  ~EtcdNotifier() override;
  EtcdNotifier(const EtcdNotifier&) = delete;
  EtcdNotifier& operator=(const EtcdNotifier&) = delete;

  // Starts a watch for each observer; returns at once.
  void AddObservers(const std::vector<std::shared_ptr<Observer>>& observers) override;
  // Starts the observer's watch (it runs until the stop signal closes).
  taskweave::Status StartNotify(std::shared_ptr<Observer> observer) override;
  // Ends every watch and waits for their tasks.
  void Stop();

 private:
  void StopWatches();

  taskweave::common::etcd3::EtcdClient client_;
  taskweave::common::concurrency::StopSignal stop_;
  const Options options_;
  std::mutex mu_;
  bool stopped_ = false;
  std::vector<std::unique_ptr<taskweave::common::etcd3::KeptWatch>> watches_;
  std::optional<std::stop_callback<std::function<void()>>> onStop_;
};

// The notifier over the context's shared etcd client.
taskweave::Result<std::shared_ptr<EtcdNotifier>> NewEtcdNotifier(
    taskweave::common::concurrency::StopSignal stop,
    common::BusContext& ctx = common::BusContext::Process(), EtcdNotifier::Options options = {});

// The observers the bus registers: providers, function metadata, aliases and routes.
std::vector<std::shared_ptr<Observer>> BusObservers(Registry& registry);

// The package's list of observers, which the bus assembly fills before discovery starts.
void AddObserver(std::shared_ptr<Observer> observer);
std::vector<std::shared_ptr<Observer>> Observers();

// Makes the notifier over the context's etcd client and starts every observer of the list.
// The watches run until stop closes or the returned notifier goes away.
taskweave::Result<std::shared_ptr<EtcdNotifier>> StartServiceDiscovery(
    taskweave::common::concurrency::StopSignal stop,
    common::BusContext& ctx = common::BusContext::Process());

}  // namespace taskweave::functionbus::servicediscovery
