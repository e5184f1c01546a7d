/*
 * Ties a request's response slot to the store that keeps it: the store links itself through a weak
 * hook, setting a response asks that hook to arm the removal, and Forgotten ends this.
 */
#include "pkg/functionbus/utils/futurestore/zdfuture/zdfuture.h"

#include <utility>

namespace taskweave::functionbus::utils::futurestore::zdfuture {

Future::Future(Metadata metadata, std::int64_t typ) : metadata_(std::move(metadata)), typ_(typ) {}

void Future::SetResponse(common::ResponsePtr response) {
  (void)respFuture_.Set(std::move(response));
  std::shared_ptr<RemovalHook> hook;
  {
    std::lock_guard lock(mu_);
    // A future that is not (or no longer) stored has nothing a removal could remove.
    if (!stored_) return;
    hook = hook_.lock();
  }
  // Called after mu_ is released, since a hook that calls Forgotten or DeleteFromStore on this
  // future would otherwise lock the same non-recursive mutex twice.
  if (hook != nullptr) hook->ScheduleRemoval(shared_from_this());
}

std::shared_ptr<RemovalHook> Future::DeleteFromStore() const {
  std::lock_guard lock(mu_);
  return hook_.lock();
}

void Future::SetDeleteFromStore(std::weak_ptr<RemovalHook> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
  stored_ = true;
}

// Leaves hook_ in place, so DeleteFromStore still returns a living hook afterwards.
void Future::Forgotten() {
  std::lock_guard lock(mu_);
  stored_ = false;
}

std::string FutureID(std::string_view requestID) {
  if (!requestID.empty()) return std::string(requestID);
  const std::string serviceID;  // never filled by the system's creators
  return "invoke$" + serviceID + "$";
}

std::shared_ptr<Future> NewFuture(std::string_view requestID) {
  Metadata md;
  md.ID = FutureID(requestID);
  return std::make_shared<Future>(std::move(md));
}

}  // namespace taskweave::functionbus::utils::futurestore::zdfuture
