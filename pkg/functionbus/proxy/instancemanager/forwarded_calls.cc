/*
 * Holds outstanding calls in hash maps split over separately locked shards. Adding and removing
 * touch only the shard the request ID hashes to, while taking a node's calls and counting walk the
 * shards one after another.
 */
#include "pkg/functionbus/proxy/instancemanager/forwarded_calls.h"

#include <functional>

namespace taskweave::functionbus::proxy::instancemanager {

ForwardedCalls::Shard& ForwardedCalls::ShardOf(const std::string& requestID) {
  return shards_[std::hash<std::string>{}(requestID) % kShards];
}

void ForwardedCalls::Add(const std::string& requestID, Call call) {
  Shard& s = ShardOf(requestID);
  std::lock_guard lock(s.mu);
  s.calls.insert_or_assign(requestID, std::move(call));
}

void ForwardedCalls::Remove(const std::string& requestID) {
  Shard& s = ShardOf(requestID);
  std::lock_guard lock(s.mu);
  s.calls.erase(requestID);
}

// Locks one shard at a time, so a call added to a shard the walk has already passed is not in the
// result and stays in the table.
std::vector<std::pair<std::string, ForwardedCalls::Call>> ForwardedCalls::TakeNode(
    const std::string& node) {
  std::vector<std::pair<std::string, Call>> out;
  for (Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    for (auto it = s.calls.begin(); it != s.calls.end();) {
      if (it->second.node != node) {
        ++it;
        continue;
      }
      out.emplace_back(it->first, std::move(it->second));
      it = s.calls.erase(it);
    }
  }
  return out;
}

// The sum is exact only while no other thread changes the table, since the shards are not locked
// together.
std::size_t ForwardedCalls::Size() const {
  std::size_t n = 0;
  for (const Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    n += s.calls.size();
  }
  return n;
}

}  // namespace taskweave::functionbus::proxy::instancemanager
