// The log gate: thins out messages about one recurring subject. For each event a caller calls
// Store(key) and then Print(key, ...): the events numbered 1, 11, 21, ... of a key are logged.
// Counters are kept per key for the life of the process. All calls are thread-safe.
#pragma once

#include <array>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/common/logger/log.h"

namespace taskweave::common::logger::logwrap {

class Gate {
 public:
  // `log` receives the messages; nullptr means the process-wide logger at each call.
  explicit Gate(const FormatLogger* log = nullptr) : log_(log) {}

  // A key without counter gets 0, otherwise (counter + 1) modulo 10, in one atomic step.
  void Store(std::string_view key);
  // The key's counter, 0 for a key never stored.
  int Counter(std::string_view key) const;
  // Forgets the key: its next event counts as the first again.
  void Remove(std::string_view key);

  // Logs the formatted message at the level named by the word ("INFO", "WARN", "DEBUG",
  // "ERROR"; any other word: info) when the key's counter is 0. Does not change the counter.
  template <class... Args>
  void Print(std::string_view key, std::string_view level, Message format,
             const Args&... args) const {
    if (Counter(key) != 0) return;
    const FormatLogger& log = log_ != nullptr ? *log_ : GetLogger();
    log.Logf(LevelOfWord(level), format, args...);
  }

  static Level LevelOfWord(std::string_view word);

 private:
  static constexpr size_t kShards = 16;
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, int> counters;
  };
  Shard& ShardOf(std::string_view key) const;

  const FormatLogger* log_;
  mutable std::array<Shard, kShards> shards_;
};

// The process-wide gate over GetLogger().
Gate& ProcessGate();

inline void Store(std::string_view key) { ProcessGate().Store(key); }
inline void Remove(std::string_view key) { ProcessGate().Remove(key); }

template <class... Args>
void Print(std::string_view key, std::string_view level, Message format, const Args&... args) {
  ProcessGate().Print(key, level, format, args...);
}

}  // namespace taskweave::common::logger::logwrap
