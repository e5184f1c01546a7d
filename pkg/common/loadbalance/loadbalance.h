// The balancers behind LoadBalance, made by LBFactory from a kind number:
//   0 WNGINX (smooth weighted round robin), 1 WLVS (weighted round robin over the greatest
//   common divisor), 2 CHGeneric (consistent hashing), 3 RandomRR (WLVS that shuffles on
//   Reset), 4 ConcurrentCHGeneric (consistent hashing that moves a hot key), other: CHGeneric.
// WNGINX, WLVS and RandomRR hold no lock and change state on every call, Next included: a user
// that shares one between tasks holds its own exclusive lock around every call. The two hashing
// balancers lock internally and may be shared freely.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/common/concurrency/clock.h"
#include "pkg/common/loadbalance/node.h"

namespace taskweave::common::loadbalance {

class LoadBalance {
 public:
  virtual ~LoadBalance() = default;
  virtual void Add(Node node, int64_t weight) = 0;
  // The chosen node; empty for none.
  virtual Node Next(std::string_view key, bool move) = 0;
  virtual void Remove(const Node& node) = 0;
  virtual void RemoveAll() = 0;
  virtual void Reset() = 0;
};

std::unique_ptr<LoadBalance> LBFactory(int kind);

struct WeightNginx {
  Node node;
  int64_t Weight = 0;
  int64_t CurrentWeight = 0;
  int64_t EffectiveWeight = 0;
};

class WNGINX : public LoadBalance {
 public:
  void Add(Node node, int64_t weight) override;
  Node Next(std::string_view key, bool move) override;
  void Remove(const Node& node) override;
  void RemoveAll() override;
  void Reset() override;

 private:
  std::vector<WeightNginx> nodes_;
};

struct WeightLvs {
  Node node;
  int64_t Weight = 0;
};

class WLVS : public LoadBalance {
 public:
  void Add(Node node, int64_t weight) override;
  Node Next(std::string_view key, bool move) override;
  void Remove(const Node& node) override;
  void RemoveAll() override;
  void Reset() override;

 protected:
  std::vector<WeightLvs> nodes_;
  int64_t gcd_ = 0;
  int64_t maxW_ = 0;
  int64_t i_ = 0;  // a new balancer starts at 0, Reset and RemoveAll give -1
  int64_t cw_ = 0;
};

class RandomRR : public WLVS {
 public:
  RandomRR();  // seeded with the current time
  explicit RandomRR(uint64_t seed);
  // Back to the first position, then a uniform shuffle of the nodes.
  void Reset() override;

 private:
  std::mt19937_64 rnd_;
};
std::unique_ptr<RandomRR> NewRandomRR();

// Consistent hashing over text nodes on a CRC-32 ring; keys stay anchored to the node they were
// first given while that node is on the ring. A pick of an anchored key allocates nothing: the
// anchor holds the node's own handle.
class CHGeneric : public LoadBalance {
 public:
  CHGeneric();
  void Add(Node node, int64_t weight) override;
  // Always a text node; the empty text when the ring is empty.
  Node Next(std::string_view key, bool move) override;
  std::string NextText(std::string_view key, bool move);
  void Remove(const Node& node) override;
  void RemoveAll() override;
  void Reset() override;

 private:
  struct AnchorInfo {
    uint32_t instanceHash = 0;
    Node instance;  // the node added for instanceHash; empty when there was none
  };
  // Callers hold insMutex_ (shared or exclusive).
  uint32_t NextHashKey(uint32_t h) const;
  void MoveAnchor(AnchorInfo& a) const;

  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, AnchorInfo, TextHash, std::equal_to<>> anchorPoint_;
  std::unordered_map<uint32_t, Node> instanceMap_;  // every node holds a std::string
  const Node emptyText_{std::string()};             // the answer of an empty ring
  std::vector<uint32_t> hashPool_;                  // smallest first
  mutable std::shared_mutex insMutex_;
  std::mutex anchorMutex_;
};
std::unique_ptr<CHGeneric> NewCHGeneric();

// The CRC-32 (IEEE) ring hash of a text.
uint32_t GetHashKeyCRC32(std::string_view text);

// CHGeneric that moves a key one node on whenever `concurrency` picks of it (after its first)
// happen within one second.
class ConcurrentCHGeneric : public LoadBalance {
 public:
  explicit ConcurrentCHGeneric(int64_t concurrency,
                               const concurrency::Clock& clock = concurrency::SystemClock());
  void Add(Node node, int64_t weight) override;
  Node Next(std::string_view key, bool move) override;
  void Remove(const Node& node) override;
  void RemoveAll() override;
  void Reset() override;

 private:
  struct Counter {
    int64_t count = 0;
    concurrency::Clock::TimePoint last;
  };
  CHGeneric ring_;
  std::unordered_map<std::string, Counter> counter_;
  std::mutex countMutex_;
  int64_t concurrency_;
  const concurrency::Clock& clock_;
};
std::unique_ptr<ConcurrentCHGeneric> NewConcurrentCHGeneric(int64_t concurrency);

// Round robin over host names with reference counts: Next(host) is the host after it.
class NodeRR {
 public:
  void Add(const std::string& host);
  void Del(const std::string& host);
  std::string Next(const std::string& host) const;

 private:
  std::vector<std::string> nodes_;
  std::unordered_map<std::string, int> counter_;
  std::unordered_map<std::string, std::size_t> index_;
  mutable std::shared_mutex l_;
};
std::unique_ptr<NodeRR> NewNodeRR();

}  // namespace taskweave::common::loadbalance
