/*
 * Keeps the process-wide instance manager in one file-local view, through which reading, setting
 * and clearing all pass.
 */
#include "pkg/worker-manager/instancemanager/process.h"

#include "pkg/worker-manager/utils/view.h"

namespace taskweave::worker_manager::instancemanager {

namespace {
// Initialised at compile time, so static initialisers elsewhere can use it in any order.
constinit utils::ProcessView<InstanceManager> processView;
}  // namespace

InstanceManager* ProcessInstanceManager() { return processView.Get(); }
void SetProcessInstanceManager(InstanceManager* manager) { processView.Set(manager); }
void ClearProcessInstanceManager(const InstanceManager* manager) { processView.Clear(manager); }

}  // namespace taskweave::worker_manager::instancemanager
