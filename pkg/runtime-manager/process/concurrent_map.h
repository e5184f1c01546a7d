// A map shared by the runtime manager's tasks: sixteen shards, each under its own lock, so that
// starts and stops of different runtimes rarely meet. Values are copied out; no reference into
// the map escapes a call. All calls are thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace taskweave::runtime_manager::process {

template <class V>
class ConcurrentMap {
 public:
  std::optional<V> Get(std::string_view key) const {
    const Shard& s = ShardOf(key);
    std::lock_guard lock(s.mu);
    auto it = s.m.find(std::string(key));
    if (it == s.m.end()) return std::nullopt;
    return it->second;
  }
  void Set(std::string_view key, V value) {
    Shard& s = ShardOf(key);
    std::lock_guard lock(s.mu);
    s.m.insert_or_assign(std::string(key), std::move(value));
  }
  // Removes the entry and returns what it held.
  std::optional<V> Take(std::string_view key) {
    Shard& s = ShardOf(key);
    std::lock_guard lock(s.mu);
    auto it = s.m.find(std::string(key));
    if (it == s.m.end()) return std::nullopt;
    std::optional<V> out(std::move(it->second));
    s.m.erase(it);
    return out;
  }
  // Removes the entry only while it holds `expected`.
  bool EraseIfEqual(std::string_view key, const V& expected) {
    Shard& s = ShardOf(key);
    std::lock_guard lock(s.mu);
    auto it = s.m.find(std::string(key));
    if (it == s.m.end() || !(it->second == expected)) return false;
    s.m.erase(it);
    return true;
  }
  std::size_t Size() const {
    std::size_t n = 0;
    for (const auto& s : shards_) {
      std::lock_guard lock(s.mu);
      n += s.m.size();
    }
    return n;
  }

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, V> m;
  };
  Shard& ShardOf(std::string_view key) {
    return shards_[std::hash<std::string_view>{}(key) % kShards];
  }
  const Shard& ShardOf(std::string_view key) const {
    return shards_[std::hash<std::string_view>{}(key) % kShards];
  }
  std::array<Shard, kShards> shards_;
};

}  // namespace taskweave::runtime_manager::process
