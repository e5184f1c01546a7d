// ForwardedCalls: the invocations this bus forwarded to the bus of another node whose outcome
// (the call result that bus sends back) has not arrived, by request ID. Only that bus can send
// the outcome, so when it leaves for good (its registration is gone) the callers of its calls
// would wait without end; TakeNode hands those calls over so that they can be answered.
//
// The table is split into shards by request ID, each under its own lock, held only for one map
// operation. All calls are safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace taskweave::functionbus::proxy::instancemanager {

class ForwardedCalls {
 public:
  struct Call {
    std::string node;    // the callee's node, whose bus took the call
    std::string callee;  // the called instance
    std::string sender;  // the instance waiting for the outcome
  };

  // Records a call before it is sent (a later record of the same request replaces it).
  void Add(const std::string& requestID, Call call);
  // Forgets a call: its outcome came, or the callee's bus did not take it.
  void Remove(const std::string& requestID);
  // Takes out every call forwarded to node.
  std::vector<std::pair<std::string, Call>> TakeNode(const std::string& node);
  std::size_t Size() const;

 private:
  struct alignas(64) Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, Call> calls;
  };
  static constexpr std::size_t kShards = 64;
  Shard& ShardOf(const std::string& requestID);

  std::array<Shard, kShards> shards_;
};

}  // namespace taskweave::functionbus::proxy::instancemanager
