// The components of the later stages, wired into the start-up order. An empty slot is a step
// that does nothing yet.
#include "cmd/worker-manager/app/app.h"

namespace taskweave::cmd::worker_manager::app {

Slots DefaultSlots() {
  Slots s;
  // sharedPodInstanceManager: the shared-pod instance manager's constructor.
  // initFunctionServiceManager, functionServiceManagerExists, syncFunctionService,
  // functionService: the function service manager.
  // initFunctionBootstrap: the system-function bootstrap.
  // newEventDrive: the event drive and its reactor.
  return s;
}

}  // namespace taskweave::cmd::worker_manager::app
