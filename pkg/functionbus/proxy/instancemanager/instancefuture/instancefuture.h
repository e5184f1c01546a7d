// FutureManager: how the instance manager and the local scheduling service reach the futures
// of their requests (the future store implements it). All calls are safe from any thread.
#pragma once

#include <memory>
#include <string_view>

#include "pkg/functionbus/utils/futurestore/zdfuture/zdfuture.h"

namespace taskweave::functionbus::proxy::instancemanager::instancefuture {

class FutureManager {
 public:
  virtual ~FutureManager() = default;
  // Stores the future under its ID, replacing any future stored under that ID.
  virtual void Add(std::shared_ptr<functionbus::utils::futurestore::zdfuture::Future> f) = 0;
  // Releases one reference of the future stored under id; the last one removes it.
  virtual void Delete(std::string_view id) = 0;
  // The future stored under id, or null.
  virtual std::shared_ptr<functionbus::utils::futurestore::zdfuture::Future> Get(
      std::string_view id) const = 0;
};

// Makes the future of a request (see zdfuture::NewFuture) and stores it with Add.
inline std::shared_ptr<functionbus::utils::futurestore::zdfuture::Future> NewFuture(
    FutureManager& store, std::string_view requestID) {
  auto f = functionbus::utils::futurestore::zdfuture::NewFuture(requestID);
  store.Add(f);
  return f;
}

}  // namespace taskweave::functionbus::proxy::instancemanager::instancefuture
