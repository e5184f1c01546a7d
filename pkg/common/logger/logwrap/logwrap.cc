/*
 * Keeps a counter from 0 to 9 for each key, which Print reads to decide whether to log. The key's
 * hash picks a shard, and its lock covers each whole lookup and change.
 */
#include "pkg/common/logger/logwrap/logwrap.h"

#include <functional>

namespace taskweave::common::logger::logwrap {

Gate::Shard& Gate::ShardOf(std::string_view key) const {
  return shards_[std::hash<std::string_view>{}(key) % kShards];
}

void Gate::Store(std::string_view key) {
  Shard& s = ShardOf(key);
  std::lock_guard lock(s.mu);
  auto it = s.counters.find(std::string(key));
  if (it == s.counters.end()) {
    s.counters.emplace(std::string(key), 0);
  } else {
    // After 9 comes 0 again, so the eleventh event of a key is logged like its first.
    it->second = (it->second + 1) % 10;
  }
}

int Gate::Counter(std::string_view key) const {
  Shard& s = ShardOf(key);
  std::lock_guard lock(s.mu);
  auto it = s.counters.find(std::string(key));
  return it == s.counters.end() ? 0 : it->second;
}

void Gate::Remove(std::string_view key) {
  Shard& s = ShardOf(key);
  std::lock_guard lock(s.mu);
  if (auto it = s.counters.find(std::string(key)); it != s.counters.end()) s.counters.erase(it);
}

Level Gate::LevelOfWord(std::string_view word) {
  if (word == "WARN") return Level::kWarn;
  if (word == "DEBUG") return Level::kDebug;
  if (word == "ERROR") return Level::kError;
  return Level::kInfo;
}

Gate& ProcessGate() {
  // Never deleted, so the gate stays usable for code that runs during static destruction.
  static Gate* gate = new Gate();
  return *gate;
}

}  // namespace taskweave::common::logger::logwrap
