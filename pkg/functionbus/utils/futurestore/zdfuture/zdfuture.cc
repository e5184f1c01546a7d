#include "pkg/functionbus/utils/futurestore/zdfuture/zdfuture.h"

#include <utility>

namespace taskweave::functionbus::utils::futurestore::zdfuture {

Future::Future(Metadata metadata, std::int64_t typ) : metadata_(std::move(metadata)), typ_(typ) {}

void Future::SetResponse(common::ResponsePtr response) {
  (void)respFuture_.Set(std::move(response));
  std::lock_guard lock(mu_);
  // A future that is not (or no longer) stored has nothing a removal could remove.
  if (!stored_) return;
  auto hook = hook_.lock();
  if (hook == nullptr) return;
  removals_.push_back(hook->ScheduleRemoval(weak_from_this()));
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

void Future::Forgotten() {
  std::lock_guard lock(mu_);
  stored_ = false;
  for (const auto& t : removals_) (void)t.Stop();
  removals_.clear();
}

std::size_t Future::PendingRemovals() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& t : removals_) n += t.Pending() ? 1 : 0;
  return n;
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
