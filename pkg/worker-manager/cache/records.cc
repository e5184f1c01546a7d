/*
 * Turns a resource stack into the record of that stack placed on one worker.
 */
#include "pkg/worker-manager/cache/records.h"

namespace taskweave::worker_manager::cache {

ResourceStackObjectPtr NewResourceStackObject(const common::types::ResourceStack& stack,
                                              const std::string& workerID) {
  auto o = std::make_shared<ResourceStackObject>();
  o->StackID = stack.ID;
  o->CPU = stack.CPU;
  o->Mem = stack.Mem;
  o->CustomResources.insert(stack.CustomResources.begin(), stack.CustomResources.end());
  o->WorkerID = workerID;
  // The free amounts start equal to the stack's own and then change separately, so CPU and Mem
  // keep the full size.
  o->FreeResource.CPU = stack.CPU;
  o->FreeResource.Memory = stack.Mem;
  o->FreeResource.CustomResource.insert(stack.CustomResources.begin(), stack.CustomResources.end());
  return o;
}

}  // namespace taskweave::worker_manager::cache
