// Placement of schedulers in the tree. A growing tree puts a registering local scheduler under
// the level-1 domain scheduler that last took one while it has room; otherwise it builds a
// chain from the new leaf up to the first node with room, creating a domain scheduler for every
// full level and a new top when the top is full, tells each new parent about its child, enters
// the chain and stores the records of the domain schedulers on it.
#include "pkg/scheduler/globalscheduler/tree.h"

#include <algorithm>
#include <utility>

#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/logger/log.h"

namespace taskweave::scheduler::globalscheduler {

namespace gofmt = taskweave::common::gofmt;
namespace logger = taskweave::common::logger;

// Keeps the scheduler tree in memory and reaches everything outside it through hooks, which create
// domain schedulers, tell members, run heartbeats and store records. levels_[0] maps local
// schedulers by name and levels_[n] the domain schedulers of level n; nodes share ownership of
// their children but point at their parent with a bare pointer, so replacing a node means
// redirecting those pointers. Hooks run while mu_ is held, so a slow one holds up other calls on
// the tree. addLeafNode grows the tree on demand, whereas the two Statically methods pair local
// schedulers with one named domain scheduler, whichever comes first.
std::string NodeInfo::String() const {
  std::string list = "[";
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (i > 0) list += " ";
    list += "{" + children[i].name + " " + children[i].address + "}";
  }
  list += "]";
  return gofmt::Sprintf("name: %s children: %s leader: %s", name, list, leaderAddress);
}

// Copies names and addresses, so the result stays usable after the lock is released. It follows
// node.parent, so a caller reading a node of the tree must hold the lock. A node without a parent
// gets an empty leader address.
NodeInfo ToNodeInfo(const Node& node) {
  NodeInfo info{node.Name, node.parent ? node.parent->Address : std::string(), {}};
  if (node.Children) {
    for (const auto& [name, child] : *node.Children)
      info.children.push_back({name, child->Address});
  }
  return info;
}

Tree::Tree(std::vector<int> levelsNum, TreeHooks hooks)
    : levelsNum_(std::move(levelsNum)), hooks_(std::move(hooks)) {
  // Index 0 is skipped because local schedulers have no children. The limit is the product of the
  // fan-outs of the levels above them.
  for (std::size_t i = 1; i < levelsNum_.size(); ++i) maxLeafNodeCount_ *= levelsNum_[i];
}

int Tree::LeafNodeCount() const {
  std::lock_guard lock(mu_);
  return leafNodeCount_;
}

int Tree::MaxLeafNodeCount() const {
  std::lock_guard lock(mu_);
  return maxLeafNodeCount_;
}

// Empty until addLeafNode has built its first chain, and again after Restore.
std::string Tree::NextParentName() const {
  std::lock_guard lock(mu_);
  return nextParent_ ? nextParent_->Name : std::string();
}

// Takes the levels as they are: parent pointers and the leaf count must already be right, as
// nothing here derives them. nextParent_ is cleared because it would point into the replaced tree,
// and the next new leaf then finds its place through evaluateNode.
void Tree::Restore(std::vector<NodeMap> levels, int leafNodeCount) {
  std::lock_guard lock(mu_);
  levels_ = std::move(levels);
  leafNodeCount_ = leafNodeCount;
  nextParent_ = nullptr;
}

// With levelsNum_ {1, 2}, a level-1 node with one child has room, one with two children has none,
// and a level-2 node has none at all because the level is out of range.
bool Tree::hasRoom(const Node& node) const {
  if (node.Level < 0 || static_cast<std::size_t>(node.Level) >= levelsNum_.size()) return false;
  const std::size_t children = node.Children ? node.Children->size() : 0;
  return children < static_cast<std::size_t>(levelsNum_[static_cast<std::size_t>(node.Level)]);
}

// For level 1 this gives "d1-" plus the suffix. Level maps and child sets are keyed by name, so
// telling nodes of one level apart rests on the suffix hook.
std::string Tree::newName(int level) {
  return "d" + std::to_string(level) + "-" +
         (hooks_.nodeNameSuffixFunc ? hooks_.nodeNameSuffixFunc() : std::string());
}

// Without a store hook this reports success and keeps nothing, so the tree also works purely in
// memory.
Status Tree::store(const std::vector<const Node*>& nodes) {
  return hooks_.postOperateNodeFunc ? hooks_.postOperateNodeFunc(nodes) : Ok();
}

NodePtr Tree::findLeaf(const std::string& name) const {
  if (levels_.empty()) return nullptr;
  auto it = levels_[0].find(name);
  return it == levels_[0].end() ? nullptr : it->second;
}

// Answers with the address of the level-1 domain scheduler above the leaf. A name already in the
// tree changes nothing, which lets a local scheduler register again freely.
Result<std::string> Tree::addLeafNode(const std::string& name, const std::string& address) {
  std::lock_guard lock(mu_);
  // 1. A repeated registration.
  if (auto leaf = findLeaf(name)) return leaf->parent ? leaf->parent->Address : std::string();
  // 2.
  if (leafNodeCount_ + 1 > maxLeafNodeCount_) {
    // Checked after the repeat, so a full tree still answers the leaves it knows. With a limit of
    // 4 and 4 leaves, a fifth name gives 5 > 4 and is refused.
    return Fail(gofmt::Sprintf("the max number %d of nodes is reached", maxLeafNodeCount_));
  }
  // 3. Straight under the level-1 domain scheduler that takes new leaves.
  if (nextParent_ && hasRoom(*nextParent_)) {
    auto leaf = std::make_shared<Node>();
    leaf->Level = nextParent_->Level - 1;
    leaf->Name = name;
    leaf->Address = address;
    leaf->parent = nextParent_;
    auto& set = *nextParent_->Children;
    // The leaf joins the child set before the store, because the store hook is handed the parent
    // node and has to find the leaf in it. Each failure below therefore takes it out again.
    set[name] = leaf;
    if (auto st = store({nextParent_}); !st) {
      set.erase(name);
      return Fail(std::move(st).error());
    }
    if (auto st = hooks_.preAddLeafNodeFunc(*nextParent_, *leaf); !st) {
      set.erase(name);
      // The stored record must not keep a leaf that its domain scheduler never heard of.
      if (auto again = store({nextParent_}); !again) {
        logger::GetLogger().Warnf("failed to store %s again without %s, error: %s",
                                  nextParent_->Name, name, again.error());
      }
      return Fail(std::move(st).error());
    }
    // Entered only after both the store and the notice succeeded. Any earlier, a retry after a
    // failure would be found by findLeaf and answered as a repeat.
    levels_[0][name] = leaf;
    ++leafNodeCount_;
    return nextParent_->Address;
  }
  // 4. A chain up to a node with room.
  auto chain = evaluateNode(name, address);
  if (auto st = createAndConnectNode(chain); !st) return Fail(std::move(st).error());
  // chain[1] exists even for an empty tree, since evaluateNode puts at least one node above the
  // leaf. levels_ owns that node by now, which keeps the bare pointer valid.
  nextParent_ = chain[1].get();
  ++leafNodeCount_;
  return chain[1]->Address;
}

// Position i of the chain holds a node of level i. If levels_ has two levels and the only level-1
// node is full, the result is the leaf, a new level-1 node and a new level-2 top. Nothing enters
// the tree here, and new nodes have an empty Address, by which createAndConnectNode recognises
// them.
std::vector<NodePtr> Tree::evaluateNode(const std::string& name, const std::string& address) {
  std::vector<NodePtr> chain;
  auto leaf = std::make_shared<Node>();
  leaf->Name = name;
  leaf->Address = address;
  chain.push_back(leaf);
  for (std::size_t level = 1; level < levels_.size(); ++level) {
    for (const auto& [_, node] : levels_[level]) {
      // The search goes upward and ends at the first node with room, so no more domain schedulers
      // are created than the path to it needs.
      if (hasRoom(*node)) {
        chain.push_back(node);
        return chain;
      }
    }
    auto fresh = std::make_shared<Node>();
    fresh->Level = static_cast<int>(level);
    fresh->Name = newName(fresh->Level);
    fresh->Children.emplace();
    chain.push_back(fresh);
  }
  auto top = std::make_shared<Node>();
  // An empty tree has no levels, yet its first domain scheduler must sit at level 1, above the
  // leaves. With three levels present the new top gets level 3.
  top->Level = std::max<int>(static_cast<int>(levels_.size()), 1);
  top->Name = newName(top->Level);
  top->Children.emplace();
  chain.push_back(top);
  return chain;
}

// The whole chain gets its addresses first, because each notice in the second step passes a parent
// and its child. chain[0] is the leaf, which is registered and not created, so the loops start at
// 1.
Status Tree::createAndConnectNode(const std::vector<NodePtr>& chain) {
  std::vector<NodePtr> created;
  // Members told to a node of the tree that the chain did not create: (parent, member name).
  std::vector<std::pair<Node*, std::string>> told;
  // A chain that does not enter the tree takes away what it created, and the tree's node it
  // ends at drops the member it was told of (also after a failed call, which may have been
  // taken before it failed).
  auto undo = [&] {
    // If an existing level-2 node was told of a new level-1 node, it is asked to drop that member
    // before the member itself is removed.
    for (const auto& [parent, name] : told) {
      if (!hooks_.removeMemberFunc) break;
      if (auto st = hooks_.removeMemberFunc(*parent, name); !st) {
        logger::GetLogger().Warnf("failed to notify domain scheduler %s of member %s, error: %s",
                                  parent->Name, name, st.error());
      }
    }
    for (const auto& node : created) {
      if (hooks_.stopHeartbeat) hooks_.stopHeartbeat(node->Name);
      if (hooks_.removeNonLeafNodeFunc) hooks_.removeNonLeafNodeFunc(node->Name, node->Level);
      node->Address.clear();
    }
  };
  // 1.
  for (std::size_t i = 1; i < chain.size(); ++i) {
    auto& node = chain[i];
    // An address marks a node that is already part of the tree. Only the last node of a chain can
    // have one.
    if (!node->Address.empty()) continue;
    auto address = hooks_.addNonLeafNodeFunc(node->Name, node->Level);
    if (!address) {
      // The node that failed is not yet in created, so undo removes just the ones before it.
      undo();
      return Fail(std::move(address).error());
    }
    node->Address = std::move(*address);
    created.push_back(node);
    if (hooks_.startHeartbeat) hooks_.startHeartbeat(node);
  }
  // 2.
  for (std::size_t i = 1; i < chain.size(); ++i) {
    // Created nodes are left out of told: undo removes them altogether, so they have no member to
    // drop.
    if (std::find(created.begin(), created.end(), chain[i]) == created.end()) {
      told.emplace_back(chain[i].get(), chain[i - 1]->Name);
    }
    if (auto st = hooks_.preAddLeafNodeFunc(*chain[i], *chain[i - 1]); !st) {
      undo();
      return st;
    }
    // True only for a new top placed over the present one. With levels 0 and 1 in place and a
    // chain of three, i reaches 2, and the new top hears of the new level-1 node and then of the
    // old one.
    if (i == levels_.size()) {
      for (const auto& [_, top] : levels_.back()) {
        if (auto st = hooks_.preAddLeafNodeFunc(*chain[i], *top); !st) {
          undo();
          return st;
        }
      }
    }
  }
  // 3.
  if (auto st = updateLevels(chain); !st) {
    undo();
    return st;
  }
  // 4.
  std::vector<const Node*> records;
  // The leaf is skipped because it is stored as part of its parent.
  for (std::size_t i = 1; i < chain.size(); ++i) records.push_back(chain[i].get());
  return store(records);
}

// Links the chain from the bottom up, creating missing levels. A node is entered both in its level
// map and in its parent's child set, and the two must stay in step, since lookups use the first
// and notices the second.
Status Tree::updateLevels(const std::vector<NodePtr>& chain) {
  for (std::size_t i = 1; i < chain.size(); ++i) {
    const NodePtr& child = chain[i - 1];
    const NodePtr& parent = chain[i];
    if (!parent->Children) parent->Children.emplace();
    // This has to happen before levels_ grows below; afterwards back() would be the new top's own
    // level, not the one it is to cover.
    if (i == levels_.size() && !levels_.empty()) {
      // A new top over the current one.
      for (const auto& [name, top] : levels_.back()) {
        (*parent->Children)[name] = top;
        top->parent = parent.get();
      }
    }
    while (levels_.size() <= static_cast<std::size_t>(parent->Level)) levels_.emplace_back();
    // Catches a child whose level lies beyond the levels the parent made room for.
    if (static_cast<std::size_t>(child->Level) >= levels_.size() ||
        static_cast<std::size_t>(parent->Level) >= levels_.size()) {
      return Fail(gofmt::Sprintf("invalid index %d %d", child->Level, parent->Level));
    }
    child->parent = parent.get();
    levels_[static_cast<std::size_t>(child->Level)][child->Name] = child;
    (*parent->Children)[child->Name] = child;
    levels_[static_cast<std::size_t>(parent->Level)][parent->Name] = parent;
  }
  return Ok();
}

// The number of levels decides what happens: with none or one, no domain scheduler has joined and
// the leaf is parked in level 0; with two, it goes under the single domain scheduler. Room under
// that node is not checked, only the total limit.
Result<std::string> Tree::addLeafNodeStatically(const std::string& name,
                                                const std::string& address) {
  std::lock_guard lock(mu_);
  if (auto leaf = findLeaf(name)) return leaf->parent ? leaf->parent->Address : std::string();
  if (leafNodeCount_ + 1 > maxLeafNodeCount_) {
    return Fail(gofmt::Sprintf("the max number %d of nodes is reached", maxLeafNodeCount_));
  }
  auto leaf = std::make_shared<Node>();
  leaf->Name = name;
  leaf->Address = address;
  switch (levels_.size()) {
    case 0:
    case 1:
      if (levels_.empty()) levels_.emplace_back();
      levels_[0][name] = leaf;
      // A waiting leaf counts from now on, and handleLeafNodes does not count it again when a
      // domain scheduler takes it.
      ++leafNodeCount_;
      logger::GetLogger().Infof(
          "succeed to add local scheduler(name %s, address %s) to topology, waiting for domain "
          "scheduler to join",
          name, address);
      // An empty address is a success meaning "no parent yet". A repeated registration gets the
      // same answer until a domain scheduler has taken the leaf.
      return std::string();
    case 2: {
      auto domain = validateAndGetDomain();
      if (!domain) {
        return Fail(gofmt::Sprintf("failed to validate domain scheduler: %s", domain.error()));
      }
      auto& set = *(*domain)->Children;
      set[name] = leaf;
      if (auto st = store({domain->get()}); !st) {
        set.erase(name);
        return Fail(gofmt::Sprintf("failed to update topology to etcd: %s", st.error()));
      }
      if (auto st = hooks_.preAddLeafNodeFunc(**domain, *leaf); !st) {
        set.erase(name);
        if (auto again = store({domain->get()}); !again) {
          logger::GetLogger().Warnf("failed to store %s again without %s, error: %s",
                                    (*domain)->Name, name, again.error());
        }
        return Fail(gofmt::Sprintf("failed to notify domain scheduler: %s", st.error()));
      }
      // The leaf gets its parent pointer and its entry in level 0 only here, after the record and
      // the notice went through.
      if (auto st = updateLevels({leaf, *domain}); !st) {
        return Fail(gofmt::Sprintf("failed to updateLevels: %s", st.error()));
      }
      ++leafNodeCount_;
      return (*domain)->Address;
    }
    default:
      return Fail(gofmt::Sprintf("unsupported situation of level: %d", levels_.size()));
  }
}

// Several level-1 nodes are refused because the static path has no rule for choosing between them.
Result<NodePtr> Tree::validateAndGetDomain() {
  if (levels_.size() < 2 || levels_[1].empty()) return Fail("no domain scheduler in the topology");
  if (levels_[1].size() > 1) return Fail("only support one domain scheduler for moment");
  return levels_[1].begin()->second;
}

// The search starts at level 1, so the name of a local scheduler gives "node doesn't exist".
Result<NodeInfo> Tree::getNonLeafNodeInfo(const std::string& name) {
  std::lock_guard lock(mu_);
  for (std::size_t level = 1; level < levels_.size(); ++level) {
    if (auto it = levels_[level].find(name); it != levels_[level].end()) {
      return ToNodeInfo(*it->second);
    }
  }
  return Fail("node doesn't exist");
}

// Places a domain scheduler at level 1 under a given name. A known name returns the present node
// without creating or storing anything, and a failed creation leaves the tree as it was.
Result<NodeInfo> Tree::addNonLeafNodeStatically(const std::string& name) {
  std::lock_guard lock(mu_);
  if (levels_.size() > 1) {
    if (auto it = levels_[1].find(name); it != levels_[1].end()) return ToNodeInfo(*it->second);
  }
  auto address = hooks_.addNonLeafNodeFunc(name, 1);
  if (!address) return Fail(std::move(address).error());
  auto node = std::make_shared<Node>();
  node->Level = 1;
  node->Name = name;
  node->Address = std::move(*address);
  node->Children.emplace();
  if (hooks_.startHeartbeat) hooks_.startHeartbeat(node);
  switch (levels_.size()) {
    case 0:
      // Level 0 is made as well, though empty, so that the next local scheduler finds two levels
      // and is placed at once instead of parked.
      levels_.resize(2);
      levels_[1][name] = node;
      logger::GetLogger().Infof(
          "succeed to add domain scheduler(name %s, address %s) to topology, waiting for local "
          "scheduler to join",
          name, node->Address);
      break;
    case 1:
      levels_.emplace_back();
      levels_[1][name] = node;
      // The node must be in levels_[1] by now: with two levels in place, updateLevels does not
      // take it for a new top.
      if (auto st = handleLeafNodes(node); !st) return Fail(std::move(st).error());
      break;
    case 2:
      // The new domain scheduler takes the place of any earlier one.
      for (const auto& [_, old] : levels_[1]) {
        if (hooks_.stopHeartbeat) hooks_.stopHeartbeat(old->Name);
      }
      levels_[1].clear();
      levels_[1][name] = node;
      if (auto st = handleLeafNodes(node); !st) return Fail(std::move(st).error());
      break;
    default:
      return Fail(gofmt::Sprintf("unsupported situation of level: %d", levels_.size()));
  }
  return ToNodeInfo(*node);
}

// Hands the leaves of level 0 to the node one by one. A leaf that fails is logged and left out of
// the node's children while the others go on, so success does not mean that all of them were
// taken.
Status Tree::handleLeafNodes(const NodePtr& node) {
  auto& log = logger::GetLogger();
  if (levels_.empty()) {
    return Fail(gofmt::Sprintf("%d is out of range of [0, %d)", 0, levels_.size()));
  }
  // The loop walks a copy because updateLevels writes to levels_[0] along the way.
  const NodeMap leaves = levels_[0];
  for (const auto& [name, leaf] : leaves) {
    auto& set = *node->Children;
    set[name] = leaf;
    // Stored once for each leaf, so three waiting leaves cause three writes, and the record lists
    // the leaves accepted so far plus the current one.
    if (auto st = store({node.get()}); !st) {
      set.erase(name);
      log.Warnf(
          "failed to update topology to etcd for local scheduler(name: %s, address: %s), error: %s",
          name, leaf->Address, st.error());
      continue;
    }
    if (auto st = hooks_.preAddNonLeafNodeFunc(*node, *leaf); !st) {
      set.erase(name);
      log.Warnf("failed to notify domain scheduler(name: %s, address: %s), error: %s", node->Name,
                node->Address, st.error());
      continue;
    }
    if (auto st = updateLevels({leaf, node}); !st) {
      set.erase(name);
      log.Warnf("failed to updateLevels, error: %s", st.error());
    }
  }
  return Ok();
}

// Computes the limit afresh from 1, so calling it again gives the same result. For levelsNum_ {1,
// 2, 3} it is 2 * 3 = 6, and a restored tree with 7 leaves is refused. Index 0 is neither checked
// nor multiplied.
Status Tree::checkParameters() {
  std::lock_guard lock(mu_);
  int product = 1;
  for (std::size_t i = 1; i < levelsNum_.size(); ++i) {
    if (levelsNum_[i] < 1) return Fail("invalids levels: level value must >0");
    product *= levelsNum_[i];
  }
  maxLeafNodeCount_ = product;
  if (leafNodeCount_ > maxLeafNodeCount_) {
    return Fail(gofmt::Sprintf("leafNodeCount(%d) > maxLeafNodeCount(%d)", leafNodeCount_,
                               maxLeafNodeCount_));
  }
  return Ok();
}

// Brings the domain schedulers of a restored tree back, lowest level first. By a parent's turn its
// children have their new addresses, so notifyNode tells it the current ones. A failed creation or
// store ends the run, while a failed notice is only logged.
Status Tree::resetNonLeafNode() {
  std::lock_guard lock(mu_);
  for (std::size_t level = 1; level < levels_.size(); ++level) {
    for (const auto& [name, node] : levels_[level]) {
      auto address = hooks_.addNonLeafNodeFunc(name, static_cast<int>(level));
      if (!address) return Fail(std::move(address).error());
      // Compared before takeAddress, which overwrites the old address.
      const bool moved = *address != node->Address;
      // The heartbeat watches the answered address, so the node takes it first.
      if (auto st = takeAddress(*address, *node); !st) return st;
      if (hooks_.startHeartbeat) {
        auto watched = node;
        hooks_.startHeartbeat(watched);
      }
      notifyNode(*node);
      // Local schedulers forward creations to the address they were given: one that moved is
      // told to them, or they would keep forwarding to the one that is gone.
      if (moved) notifyLeaves(*node);
    }
  }
  return Ok();
}

Status Tree::takeAddress(const std::string& address, Node& node) {
  if (address == node.Address) return Ok();
  std::string old = std::move(node.Address);
  node.Address = address;
  std::vector<const Node*> records{&node};
  // The parent is stored too, since the node is among its children.
  if (node.parent) records.push_back(node.parent);
  if (auto st = store(records); !st) {
    // Puts the old address back so that memory does not run ahead of the records. A retry then
    // sees a difference again and stores once more.
    node.Address = std::move(old);
    return st;
  }
  return Ok();
}

void Tree::notifyNode(Node& node) {
  if (!node.Children) return;
  // A member that is down is skipped: one dead member must not stop the rebuild, and the
  // node's pulls find it again once it is back.
  for (const auto& [_, child] : *node.Children) {
    if (auto st = hooks_.preAddLeafNodeFunc(node, *child); !st) {
      logger::GetLogger().Errorf("failed to notify domain scheduler %s of member %s, error: %s",
                                 node.Name, child->Name, st.error());
    }
  }
}

void Tree::notifyLeaves(Node& node) {
  if (!node.Children || !hooks_.preAddNonLeafNodeFunc) return;
  for (const auto& [_, child] : *node.Children) {
    // Children above level 0 are domain schedulers, which do not forward creations to this
    // address.
    if (child->Level != 0) continue;
    if (auto st = hooks_.preAddNonLeafNodeFunc(node, *child); !st) {
      logger::GetLogger().Errorf("failed to notify local scheduler %s of %s, error: %s",
                                 child->Name, node.Name, st.error());
    }
  }
}

// Puts a fresh node in the place of the old one, with the same level, parent and children. Its
// Address stays empty until updateNonLeafNodeAddr supplies it, so replacing a domain scheduler
// takes both calls, this one first. Local schedulers cannot be renamed, as the search starts at
// level 1.
Status Tree::updateNonLeafNode(const std::string& oldName, const std::string& newName) {
  auto& log = logger::GetLogger();
  if (oldName == newName) return Ok();
  std::lock_guard lock(mu_);
  NodePtr old;
  for (std::size_t level = 1; level < levels_.size() && !old; ++level) {
    if (auto it = levels_[level].find(oldName); it != levels_[level].end()) old = it->second;
  }
  if (!old) return Fail("node doesn't exist");
  log.Infof(
      "start updating non leaf node, originalNode.Name: %s, originalNode.Address: %s, "
      "newNodeMeta: %s",
      old->Name, old->Address, newName);
  auto fresh = std::make_shared<Node>();
  fresh->Children = old->Children;
  fresh->parent = old->parent;
  fresh->Level = old->Level;
  fresh->Name = newName;
  std::vector<const Node*> changed{fresh.get()};
  // One pass over all levels redirects what refers to the old node: its entry in a parent's child
  // set, its children's parent pointers and its key in the level map. The key is changed after the
  // inner loop, so the map is not altered while being walked.
  for (auto& level : levels_) {
    for (auto& [_, n] : level) {
      if (n->Children) {
        if (auto it = n->Children->find(oldName); it != n->Children->end()) {
          n->Children->erase(it);
          (*n->Children)[newName] = fresh;
          changed.push_back(n.get());
        }
      }
      if (n->parent == old.get()) {
        n->parent = fresh.get();
        changed.push_back(n.get());
      }
    }
    if (auto it = level.find(oldName); it != level.end()) {
      level.erase(it);
      level[newName] = fresh;
    }
  }
  // The children of the new node's own set point at it.
  if (fresh->Children) {
    for (auto& [_, c] : *fresh->Children) c->parent = fresh.get();
  }
  // Otherwise the bare pointer would outlive the old node, which is freed once its last owner lets
  // go.
  if (nextParent_ == old.get()) nextParent_ = fresh.get();
  // Keeps the first name through a run of renames: a to b records b from a, and b to c then
  // records c from a. The parent scheduler was told only of a, so a is the member it must drop
  // later.
  renamedFrom_[newName] = renamedFrom_.count(oldName) ? renamedFrom_[oldName] : oldName;
  renamedFrom_.erase(oldName);
  if (hooks_.removeNodeInDSFunc) {
    // The hook gets the old node, which still has the name and address of the scheduler to remove;
    // the fresh one has no address yet.
    if (auto st = hooks_.removeNodeInDSFunc(*old); !st) {
      log.Errorf("failed to remove node %s, error: %s", oldName, st.error());
      return st;
    }
  }
  if (auto st = store(changed); !st) {
    log.Errorf("failed to update nodes to etcd, error: %s", st.error());
    return st;
  }
  return Ok();
}

// Second half of a replacement, also usable for a plain move. An unknown name and an unchanged
// address both end in success without notices or a store, so repeating a call does no harm.
Status Tree::updateNonLeafNodeAddr(const std::string& name, const std::string& address) {
  std::lock_guard lock(mu_);
  Node* node = nullptr;
  for (auto& level : levels_) {
    if (auto it = level.find(name); it != level.end() && it->second->Address != address) {
      node = it->second.get();
      break;
    }
  }
  if (!node) return Ok();
  // Set before the notices, because the hooks are handed this node and have to pass on the new
  // address.
  node->Address = address;
  auto& log = logger::GetLogger();
  if (node->Children) {
    for (auto& [_, child] : *node->Children) {
      // Local schedulers hear the new address in the background; a domain scheduler below
      // learns its new parent. One that cannot be reached is skipped.
      const Status st = child->Level == 0 ? hooks_.preAddNonLeafNodeFunc(*node, *child)
                                          : hooks_.preAddLeafNodeFunc(*node, *child);
      if (!st) {
        log.Errorf("failed to notify LocalScheduler: %#v from domainScheduler: %#v,error: %s",
                   child->Name, node->Name, st.error());
      }
    }
  }
  // The parent takes the replacement as a member and drops the replaced one.
  if (node->parent) {
    if (auto st = hooks_.preAddLeafNodeFunc(*node->parent, *node); !st) {
      log.Errorf("failed to notify domain scheduler %s of member %s, error: %s", node->parent->Name,
                 node->Name, st.error());
    }
    if (auto it = renamedFrom_.find(name); it != renamedFrom_.end() && hooks_.removeMemberFunc) {
      if (auto st = hooks_.removeMemberFunc(*node->parent, it->second); !st) {
        log.Errorf("failed to notify domain scheduler %s of member %s, error: %s",
                   node->parent->Name, it->second, st.error());
      }
      // Forgotten after one attempt, even a failed one, so a later change of address does not ask
      // the parent to drop the old name again.
      renamedFrom_.erase(it);
    }
  }
  std::vector<const Node*> records{node};
  if (node->parent) records.push_back(node->parent);
  if (auto st = store(records); !st) {
    logger::GetLogger().Errorf("failed to update nodes to etcd, error: %s", st.error());
    return st;
  }
  return Ok();
}

}  // namespace taskweave::scheduler::globalscheduler
