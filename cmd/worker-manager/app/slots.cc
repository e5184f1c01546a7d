// The components of the later stages, wired into the start-up order.
#include <memory>
#include <mutex>
#include <vector>

#include "cmd/worker-manager/app/app.h"
#include "pkg/worker-manager/functionbootstrap/functionbootstrap.h"
#include "pkg/worker-manager/functionservicemanager/functionservicemanager.h"
#include "pkg/worker-manager/instancemanager/sharedpodinsmgr/sharedpodinsmgr.h"
#include "pkg/worker-manager/reactor/eventdrive.h"

namespace taskweave::cmd::worker_manager::app {

namespace fb = taskweave::worker_manager::functionbootstrap;
namespace fsm = taskweave::worker_manager::functionservicemanager;
namespace im = taskweave::worker_manager::instancemanager;

// Returns a table of closures and starts nothing itself: each component is made when the start-up
// code calls its slot. The closures capture nothing from here, so they stay valid after this
// function returns and share state through the process-wide accessors.
Slots DefaultSlots() {
  Slots s;
  s.sharedPodInstanceManager =
      [](const im::SharedPodDeps& d) -> Result<std::unique_ptr<im::InstanceManager>> {
    return std::unique_ptr<im::InstanceManager>(im::sharedpodinsmgr::CreateSharedPodInstanceManager(
        d.adaptor, d.instances, d.globalServer, d.stop));
  };
  // The stop signal is unnamed because the manager is not given one. This slot has no failure
  // path, so its status is Ok whenever it returns.
  s.initFunctionServiceManager = [](im::InstanceManager* manager,
                                    common::concurrency::StopSignal) -> Status {
    // The discovery is made after the components: the role is read when it is asked for.
    fsm::CreateFunctionServiceManager(manager, [] { return Leads(); });
    return Ok();
  };
  // Ask this before using the two slots below: they dereference the process-wide pointer directly,
  // so the manager must have been created by then.
  s.functionServiceManagerExists = [] { return fsm::ProcessFunctionServiceManager() != nullptr; };
  s.syncFunctionService = [] { return fsm::ProcessFunctionServiceManager()->SyncFunctionService(); };
  s.functionService = [](const taskweave::worker_manager::cache::FunctionKey& key) {
    return fsm::ProcessFunctionServiceManager()->GetFunctionService(key);
  };
  s.initFunctionBootstrap = [](const common::etcd3::EtcdClient& etcd,
                               const taskweave::worker_manager::config::FaasConfig& cfg,
                               common::concurrency::StopSignal stop) -> Status {
    // The client is copied into a shared pointer so that the options own a handle that does not
    // depend on the caller's reference.
    auto options = fb::OptionsFromConfig(cfg, std::make_shared<common::etcd3::EtcdClient>(etcd),
                                         std::move(stop));
    options.leads = [] { return Leads(); };
    options.watcher = etcd;
    // A failed init returns here, so the process-wide bootstrap is dereferenced only after it was
    // set up.
    if (auto st = fb::InitFunctionBootstrap(std::move(options)); !st) return st;
    return fb::ProcessFunctionBootstrap()->Hander();
  };
  // Works in two steps: calling the slot builds the reactor, and calling the function it returns
  // runs it.
  s.newEventDrive = [](const common::etcd3::EtcdClient& etcd,
                       taskweave::worker_manager::workeradaptor::WorkerAdaptor* adaptor,
                       common::concurrency::StopSignal stop) -> Result<std::function<void()>> {
    namespace reactor = taskweave::worker_manager::reactor;
    reactor::EventDriveOptions options;
    options.instanceManager = im::ProcessInstanceManager();
    std::shared_ptr<reactor::types::Reactor> drive =
        reactor::NewEventDrive(etcd, adaptor, stop, std::move(options));
    // The reactor lives as long as the process; the stop signal ends its work.
    static auto* mu = new std::mutex();
    // Both statics are made once, on the first call, and are never deleted, so no destructor runs
    // on them at process exit. The mutex guards the list when several calls add to it.
    static auto* drives = new std::vector<std::shared_ptr<reactor::types::Reactor>>();
    {
      std::lock_guard lock(*mu);
      drives->push_back(drive);
    }
    // The closure holds its own reference to the reactor and its own copy of the signal, which is
    // why stop was copied and not moved above.
    return std::function<void()>([drive, stop] { drive->Run(stop); });
  };
  return s;
}

}  // namespace taskweave::cmd::worker_manager::app
