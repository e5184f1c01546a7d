/*
 * Picks a node by weight, by consistent hash or by position in a list. The weighted balancers keep
 * their place in the round inside the object, so a pick depends on the calls before it until Reset
 * starts the round again. CHGeneric splits its state in two: the ring of node hashes, and the
 * anchors that tie a key to its node. Add and Remove change only the ring, and Next repairs an
 * anchor whose node has gone. ConcurrentCHGeneric counts the picks of each key and tells its own
 * ring to move a hot one. NodeRR stands apart and steps through reference-counted hosts.
 */
#include "pkg/common/loadbalance/loadbalance.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <numeric>

#include "pkg/common/logger/log.h"

namespace taskweave::common::loadbalance {

namespace logger = common::logger;

std::unique_ptr<LoadBalance> LBFactory(int kind) {
  switch (kind) {
    case 0:
      return std::make_unique<WNGINX>();
    case 1:
      return std::make_unique<WLVS>();
    case 2:
      return NewCHGeneric();
    case 3:
      return NewRandomRR();
    case 4:
      return NewConcurrentCHGeneric(100);
    default:
      return NewCHGeneric();
  }
}

// ---- WNGINX ----

void WNGINX::Add(Node node, int64_t weight) {
  nodes_.push_back(WeightNginx{std::move(node), weight, 0, weight});
}

Node WNGINX::Next(std::string_view, bool) {
  if (nodes_.empty()) return {};
  if (nodes_.size() == 1) return nodes_.front().node;
  int64_t total = 0;
  WeightNginx* best = nullptr;
  for (auto& w : nodes_) {
    // Every node gains its weight and the winner pays back the total, so heavy nodes win often but
    // not in one block. Weights a = 3, b = 1 (total 4): 3,1 picks a and leaves -1,1; 2,2 picks a
    // and leaves -2,2; 1,3 picks b and leaves 1,-1; 4,0 picks a and leaves 0,0, where the round
    // starts over.
    w.CurrentWeight += w.EffectiveWeight;
    total += w.EffectiveWeight;
    // The strict comparison gives a tie to the node added first.
    if (best == nullptr || w.CurrentWeight > best->CurrentWeight) best = &w;
  }
  best->CurrentWeight -= total;
  return best->node;
}

void WNGINX::Remove(const Node& node) {
  auto it = std::find_if(nodes_.begin(), nodes_.end(),
                         [&](const WeightNginx& w) { return w.node == node; });
  if (it != nodes_.end()) nodes_.erase(it);
}

void WNGINX::RemoveAll() { nodes_.clear(); }

void WNGINX::Reset() {
  for (auto& w : nodes_) {
    w.EffectiveWeight = w.Weight;
    w.CurrentWeight = 0;
  }
}

// ---- WLVS ----

void WLVS::Add(Node node, int64_t weight) {
  nodes_.push_back(WeightLvs{std::move(node), weight});
  if (weight > 0) {
    // gcd(0, w) is w, so the first positive weight sets the divisor. Weights of zero or less stay
    // out of both values.
    gcd_ = std::gcd(gcd_, weight);
    maxW_ = std::max(maxW_, weight);
  }
}

Node WLVS::Next(std::string_view, bool) {
  const auto n = static_cast<int64_t>(nodes_.size());
  if (n == 0) return {};
  if (n == 1) return nodes_.front().node;
  // One full cycle visits every threshold from maxW down to gcd at every index; a scan that
  // finds nothing in that many steps never will (no node reaches any threshold): none.
  const int64_t cycle = n * (gcd_ > 0 ? maxW_ / gcd_ + 1 : 1) + n;
  for (int64_t steps = 0; steps <= cycle; ++steps) {
    // The modulo turns the -1 left by Reset into index 0, and brings the index back into range
    // after Remove has shortened the list.
    i_ = (i_ + 1) % n;
    if (i_ == 0) {
      // The threshold drops by one divisor per lap and returns to the maximum once used up.
      // Weights a = 4, b = 2 after Reset: at 4 only a passes, at 2 both do, which gives a, a, b.
      cw_ -= gcd_;
      if (cw_ <= 0) {
        cw_ = maxW_;
        if (maxW_ == 0) return {};
      }
    }
    if (nodes_[static_cast<std::size_t>(i_)].Weight >= cw_) {
      return nodes_[static_cast<std::size_t>(i_)].node;
    }
  }
  return {};
}

void WLVS::Remove(const Node& node) {
  auto it = std::find_if(nodes_.begin(), nodes_.end(),
                         [&](const WeightLvs& w) { return w.node == node; });
  // gcd_ and maxW_ stay as they were: the old divisor still divides the positive weights left, and
  // Next scans past thresholds that none of them reaches.
  if (it != nodes_.end()) nodes_.erase(it);
}

void WLVS::RemoveAll() {
  nodes_.clear();
  gcd_ = 0;
  maxW_ = 0;
  i_ = -1;
  cw_ = 0;
}

void WLVS::Reset() {
  i_ = -1;
  cw_ = 0;
}

// ---- RandomRR ----

RandomRR::RandomRR()
    : RandomRR(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count())) {}

RandomRR::RandomRR(uint64_t seed) : rnd_(seed) {}

void RandomRR::Reset() {
  WLVS::Reset();
  // Each entry from the last down swaps with a random one at or before it, itself included, which
  // makes every order equally likely. Weights travel with their nodes, so gcd_ and maxW_ stay
  // right.
  for (std::size_t i = nodes_.size(); i > 1; --i) {
    std::uniform_int_distribution<std::size_t> pick(0, i - 1);
    std::swap(nodes_[i - 1], nodes_[pick(rnd_)]);
  }
}

std::unique_ptr<RandomRR> NewRandomRR() { return std::make_unique<RandomRR>(); }

// ---- CHGeneric ----

uint32_t GetHashKeyCRC32(std::string_view text) {
  return static_cast<uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
}

CHGeneric::CHGeneric() {
  anchorPoint_.reserve(100);
  instanceMap_.reserve(100);
  hashPool_.reserve(100);
}

std::unique_ptr<CHGeneric> NewCHGeneric() { return std::make_unique<CHGeneric>(); }

uint32_t CHGeneric::NextHashKey(uint32_t h) const {
  if (hashPool_.empty()) return 0;
  // Finds the first hash strictly above h and wraps to the smallest. With 10, 20, 30 on the ring,
  // 20 gives 30 and 30 gives 10. Being strict is what makes a move leave the current node when
  // there is another.
  auto it = std::upper_bound(hashPool_.begin(), hashPool_.end(), h);
  return it == hashPool_.end() ? hashPool_.front() : *it;
}

void CHGeneric::MoveAnchor(AnchorInfo& a) const {
  // The search starts from the old hash even when that node has left the ring, so its keys go to
  // its successor. An empty ring gives hash 0 and an empty instance.
  a.instanceHash = NextHashKey(a.instanceHash);
  auto it = instanceMap_.find(a.instanceHash);
  a.instance = it == instanceMap_.end() ? Node() : it->second;
}

void CHGeneric::Add(Node node, int64_t) {
  const auto* text = node.As<std::string>();
  if (text == nullptr) {
    logger::GetLogger().Errorf("unable to convert %s to string", node.TypeName());
    return;
  }
  std::unique_lock lock(insMutex_);
  const uint32_t h = GetHashKeyCRC32(*text);
  // A hash already on the ring keeps its first node, so adding a text twice changes nothing.
  if (instanceMap_.count(h) != 0) return;
  logger::GetLogger().Infof("add node %s to hash ring", *text);
  instanceMap_.emplace(h, std::move(node));
  // Inserting in place keeps the pool sorted, which the binary search in NextHashKey needs.
  hashPool_.insert(std::upper_bound(hashPool_.begin(), hashPool_.end(), h), h);
}

void CHGeneric::Remove(const Node& node) {
  std::string text;
  if (const auto* t = node.As<std::string>()) {
    text = *t;
  } else {
    logger::GetLogger().Errorf("unable to convert %s to string", node.TypeName());
  }
  std::unique_lock lock(insMutex_);
  const uint32_t h = GetHashKeyCRC32(text);
  instanceMap_.erase(h);
  auto it = std::find(hashPool_.begin(), hashPool_.end(), h);
  if (it != hashPool_.end()) hashPool_.erase(it);
  logger::GetLogger().Infof("delete node %s from hash ring", text);
}

void CHGeneric::RemoveAll() {
  std::unique_lock lock(insMutex_);
  // Anchors are kept; one whose node is not back by its key's next pick moves on then.
  hashPool_ = {};
  hashPool_.reserve(100);
  instanceMap_ = {};
}

void CHGeneric::Reset() {
  std::lock_guard lock(anchorMutex_);
  // Only the anchors go. The nodes stay, and each key is placed by its hash again at its next
  // pick.
  anchorPoint_ = {};
}

Node CHGeneric::Next(std::string_view key, bool move) {
  // Where both locks are needed, anchorMutex_ is taken before insMutex_; keep that order, or two
  // threads could block each other.
  std::lock_guard anchorLock(anchorMutex_);
  auto it = anchorPoint_.find(key);
  if (it == anchorPoint_.end()) {
    AnchorInfo a;
    {
      std::shared_lock lock(insMutex_);
      a.instanceHash = NextHashKey(GetHashKeyCRC32(key));
      auto found = instanceMap_.find(a.instanceHash);
      if (found != instanceMap_.end()) a.instance = found->second;
    }
    // The answer is copied out before the anchor is moved into the map. A key's first pick ignores
    // move.
    Node out = a.instance ? a.instance : emptyText_;
    anchorPoint_.emplace(std::string(key), std::move(a));
    return out;
  }
  AnchorInfo& a = it->second;
  std::shared_lock lock(insMutex_);
  if (move) MoveAnchor(a);
  // Covers a node removed since the last pick. With 10, 20, 30 and a key anchored at 20, removing
  // 20 sends it to 30, and adding 20 again leaves it there.
  if (instanceMap_.count(a.instanceHash) == 0) MoveAnchor(a);
  return a.instance ? a.instance : emptyText_;
}

std::string CHGeneric::NextText(std::string_view key, bool move) {
  const Node n = Next(key, move);
  const auto* text = n.As<std::string>();
  return text ? *text : std::string();
}

// ---- ConcurrentCHGeneric ----

ConcurrentCHGeneric::ConcurrentCHGeneric(int64_t concurrency, const concurrency::Clock& clock)
    : concurrency_(concurrency), clock_(clock) {}

std::unique_ptr<ConcurrentCHGeneric> NewConcurrentCHGeneric(int64_t concurrency) {
  return std::make_unique<ConcurrentCHGeneric>(concurrency);
}

void ConcurrentCHGeneric::Add(Node node, int64_t weight) {
  std::lock_guard lock(countMutex_);
  ring_.Add(std::move(node), weight);
}

Node ConcurrentCHGeneric::Next(std::string_view key, bool move) {
  std::lock_guard lock(countMutex_);
  auto it = counter_.find(std::string(key));
  if (it == counter_.end()) {
    counter_.emplace(std::string(key), Counter{0, clock_.Now()});
  } else {
    Counter& c = it->second;
    // The first pick only starts the window. With a limit of 3, picks 2, 3 and 4 count 1, 2, 3,
    // and the 4th moves the key if it comes less than a second after the 1st.
    if (++c.count >= concurrency_) {
      c.count = 0;
      const auto now = clock_.Now();
      const auto since = now - c.last;
      // The window restarts here whether or not the key moves, so a slow batch does not count
      // against the next one.
      c.last = now;
      if (since < std::chrono::seconds(1)) move = true;
    }
  }
  return ring_.Next(key, move);
}

void ConcurrentCHGeneric::Remove(const Node& node) {
  std::lock_guard lock(countMutex_);
  if (const auto* text = node.As<std::string>()) counter_.erase(*text);
  ring_.Remove(node);
}

void ConcurrentCHGeneric::RemoveAll() {
  std::lock_guard lock(countMutex_);
  counter_.clear();
  ring_.RemoveAll();
}

void ConcurrentCHGeneric::Reset() {
  std::lock_guard lock(countMutex_);
  counter_.clear();
  ring_.Reset();
}

// ---- NodeRR ----

std::unique_ptr<NodeRR> NewNodeRR() { return std::make_unique<NodeRR>(); }

void NodeRR::Add(const std::string& host) {
  std::unique_lock lock(l_);
  auto it = counter_.find(host);
  if (it != counter_.end()) {
    // A repeated host only gains a reference and keeps its one place in the list.
    ++it->second;
    return;
  }
  counter_.emplace(host, 1);
  index_[host] = nodes_.size();
  nodes_.push_back(host);
}

void NodeRR::Del(const std::string& host) {
  std::unique_lock lock(l_);
  auto it = counter_.find(host);
  if (it == counter_.end()) return;
  if (it->second > 1) {
    --it->second;
    return;
  }
  counter_.erase(it);
  auto pos = std::find(nodes_.begin(), nodes_.end(), host);
  if (pos == nodes_.end()) return;
  pos = nodes_.erase(pos);
  // Hosts behind the gap move up one place. The removed host's own index is left, so Next can
  // still go on from its old position.
  for (; pos != nodes_.end(); ++pos) index_[*pos] = static_cast<std::size_t>(pos - nodes_.begin());
}

std::string NodeRR::Next(const std::string& host) const {
  std::shared_lock lock(l_);
  if (nodes_.empty()) return host;
  auto it = index_.find(host);
  // An unknown host counts as position 0, so with a, b, c it gets b. A single host wraps round to
  // itself.
  std::size_t next = (it == index_.end() ? 0 : it->second) + 1;
  if (next >= nodes_.size()) next = 0;
  return nodes_[next];
}

}  // namespace taskweave::common::loadbalance
