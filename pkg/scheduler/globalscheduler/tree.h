// The scheduler tree of the global scheduler: local schedulers are its leaves (level 0), domain
// schedulers its inner nodes (level 1 over local schedulers, each higher level over the one
// below). A growing tree creates domain schedulers through its hooks as registrations fill it
// and grows a new top when the top is full; a static tree (operator-deployed) has one domain
// scheduler that local schedulers wait for.
//
// One mutex guards the tree: every operation holds it from its first read to its last write,
// hook calls (provider, lineage notifications, record stores) included, so registrations run
// one after the other. The hooks are called on the calling thread, under that lock; they must
// not call back into the tree.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/common/grpcconn/grpcconn.h"
#include "pkg/common/result/result.h"

namespace taskweave::scheduler::globalscheduler {

struct Node;
using NodePtr = std::shared_ptr<Node>;
using NodeMap = std::map<std::string, NodePtr>;

struct Node {
  // Domain schedulers have a child set (possibly empty); leaves have none.
  std::optional<NodeMap> Children;
  Node* parent = nullptr;
  taskweave::common::grpcconn::ClientConn conn;  // opened by the first lineage call
  int Level = 0;
  std::string Name;
  std::string Address;  // empty while a domain scheduler is being created or replaced
};

struct Child {
  std::string name;
  std::string address;
  friend bool operator==(const Child&, const Child&) = default;
};

// What a domain scheduler's registration answers.
struct NodeInfo {
  std::string name;
  std::string leaderAddress;
  std::vector<Child> children;
  // "name: %s children: %v leader: %s"
  std::string String() const;
};
NodeInfo ToNodeInfo(const Node& node);

struct TreeHooks {
  // Tells parent about a new child (and a domain-scheduler child about its parent).
  std::function<Status(Node& parent, Node& child)> preAddLeafNodeFunc;
  // Tells a local scheduler (child) the address of its domain scheduler (parent).
  std::function<Status(Node& parent, Node& child)> preAddNonLeafNodeFunc;
  // Creates (or finds) the domain scheduler of a name and level; answers its address.
  std::function<Result<std::string>(const std::string& name, int level)> addNonLeafNodeFunc;
  // Removes a domain scheduler created for a chain that did not enter the tree.
  std::function<void(const std::string& name, int level)> removeNonLeafNodeFunc;
  // Tells parent that its member of the name is gone (a replaced domain scheduler, or the member
  // of a chain that did not enter the tree).
  std::function<Status(Node& parent, const std::string& name)> removeMemberFunc;
  // Removes a node's record.
  std::function<Status(const Node& node)> removeNodeInDSFunc;
  // Stores the records of the nodes.
  std::function<Status(const std::vector<const Node*>& nodes)> postOperateNodeFunc;
  // Four random lower-case hexadecimal characters.
  std::function<std::string()> nodeNameSuffixFunc;
  // Starts and stops watching a domain scheduler (the heartbeat).
  std::function<void(const NodePtr& node)> startHeartbeat;
  std::function<void(const std::string& name)> stopHeartbeat;
};

class Tree {
 public:
  // levelsNum: entry 0 is 0, entry L the most children of a node of level L.
  Tree(std::vector<int> levelsNum, TreeHooks hooks);

  // Growing tree: places a local scheduler; answers its domain scheduler's address.
  Result<std::string> addLeafNode(const std::string& name, const std::string& address);
  // Static tree: answers the empty text while no domain scheduler has joined.
  Result<std::string> addLeafNodeStatically(const std::string& name, const std::string& address);
  Result<NodeInfo> getNonLeafNodeInfo(const std::string& name);
  Result<NodeInfo> addNonLeafNodeStatically(const std::string& name);

  Status checkParameters();
  // Brings back every domain scheduler of a rebuilt tree through the provider and tells each
  // of its members; a member that cannot be told is logged and skipped.
  Status resetNonLeafNode();

  // A replacement of a domain scheduler: the node of oldName takes newName (address empty until
  // the replacement runs), then the address; the records follow, local schedulers are told.
  Status updateNonLeafNode(const std::string& oldName, const std::string& newName);
  Status updateNonLeafNodeAddr(const std::string& name, const std::string& address);

  // Replaces the tree with rebuilt levels (records of etcd); nextParent is reset.
  void Restore(std::vector<NodeMap> levels, int leafNodeCount);

  // Runs fn under the tree's lock (records, heartbeat replacement, tests).
  template <class F>
  auto WithLock(F&& fn) {
    std::lock_guard lock(mu_);
    return fn(levels_);
  }

  int LeafNodeCount() const;
  int MaxLeafNodeCount() const;
  std::string NextParentName() const;

 private:
  bool hasRoom(const Node& node) const;
  std::vector<NodePtr> evaluateNode(const std::string& name, const std::string& address);
  Status createAndConnectNode(const std::vector<NodePtr>& chain);
  Status updateLevels(const std::vector<NodePtr>& chain);
  Result<NodePtr> validateAndGetDomain();
  Status handleLeafNodes(const NodePtr& node);
  Status takeAddress(const std::string& address, Node& node);
  void notifyNode(Node& node);
  // Tells the local schedulers below node its address; a failure is only logged.
  void notifyLeaves(Node& node);
  Status store(const std::vector<const Node*>& nodes);
  std::string newName(int level);
  NodePtr findLeaf(const std::string& name) const;

  const std::vector<int> levelsNum_;
  const TreeHooks hooks_;
  mutable std::mutex mu_;
  std::vector<NodeMap> levels_;
  Node* nextParent_ = nullptr;
  int maxLeafNodeCount_ = 1;
  int leafNodeCount_ = 0;
  std::map<std::string, std::string> renamedFrom_;  // replacement's name -> the replaced one
};

}  // namespace taskweave::scheduler::globalscheduler
