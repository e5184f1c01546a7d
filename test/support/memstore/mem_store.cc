/*
 * Keeps key-value pairs in a map, with one mutex held through each call that touches state.
 * Delete, Get and Put look at their own failure text first, so a forced failure leaves the map and
 * the put count as they were.
 */
#include "test/support/memstore/mem_store.h"

#include <utility>

namespace taskweave::test::support::memstore {

Status MemStore::Close() { return Ok(); }

Status MemStore::Delete(std::string_view key) {
  std::lock_guard lock(mu_);
  if (!failDelete_.empty()) return Fail(failDelete_);
  // Deleting a missing key succeeds, unlike Get. The map's transparent comparator lets find take
  // the string_view without building a string.
  if (auto it = values_.find(key); it != values_.end()) values_.erase(it);
  return Ok();
}

Result<std::string> MemStore::Get(std::string_view key) {
  std::lock_guard lock(mu_);
  if (!failGet_.empty()) return Fail(failGet_);
  auto it = values_.find(key);
  if (it == values_.end()) return Fail("key not found: " + std::string(key));
  return it->second;
}

Status MemStore::Put(std::string_view key, std::string_view value) {
  std::lock_guard lock(mu_);
  if (!failPut_.empty()) return Fail(failPut_);
  // Counts successful writes, overwrites included: two Puts of one key give Puts() 2 and Size() 1.
  ++puts_;
  values_.insert_or_assign(std::string(key), std::string(value));
  return Ok();
}

void MemStore::FailPuts(std::string text) {
  std::lock_guard lock(mu_);
  failPut_ = std::move(text);
}
void MemStore::FailGets(std::string text) {
  std::lock_guard lock(mu_);
  failGet_ = std::move(text);
}
void MemStore::FailDeletes(std::string text) {
  std::lock_guard lock(mu_);
  failDelete_ = std::move(text);
}

std::optional<std::string> MemStore::Value(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::size_t MemStore::Size() const {
  std::lock_guard lock(mu_);
  return values_.size();
}

int MemStore::Puts() const {
  std::lock_guard lock(mu_);
  return puts_;
}

}  // namespace taskweave::test::support::memstore
