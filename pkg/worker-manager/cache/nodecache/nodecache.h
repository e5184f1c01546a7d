// The worker manager's picture of the cluster's nodes (address, allocatable resources,
// accelerator cards, labels, readiness) and the table of which dynamic worker pod runs on which
// node. Both tables are process-wide, each under a read-write lock of its own; no call holds
// both. A node's record is shared: UpdateNode changes the stored record in place, under the
// record's own lock, so a holder of the record from GetNodeInfo sees the new values through
// Load().
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/common/k8sclient/client.h"

namespace taskweave::worker_manager::cache::nodecache {

using common::k8sclient::Object;

// One node's values.
struct NodeInfo {
  std::string NodeIP;                   // first InternalIP address, empty without one
  std::int64_t AllocatableCPU = 0;      // whole cores, rounded up
  std::int64_t AllocatableMemory = 0;   // bytes
  std::int64_t AllocatableStorage = 0;  // ephemeral storage, bytes
  std::map<std::string, std::string> Label;
  bool Status = false;  // ready
  std::map<std::string, std::int64_t> CustomResources;

  friend bool operator==(const NodeInfo&, const NodeInfo&) = default;
};

// The values of a node object.
NodeInfo NodeInfoFromNode(const Object& node);

// The stored record of one node.
class NodeRecord {
 public:
  explicit NodeRecord(NodeInfo info) : info_(std::move(info)) {}
  // A copy of the current values.
  NodeInfo Load() const {
    std::lock_guard lock(mu_);
    return info_;
  }
  void Store(NodeInfo info) {
    std::lock_guard lock(mu_);
    info_ = std::move(info);
  }

 private:
  mutable std::mutex mu_;
  NodeInfo info_;
};
using NodeRecordPtr = std::shared_ptr<NodeRecord>;

class NodeCache {
 public:
  NodeCache();
  void AddNode(const Object& node);
  void UpdateNode(const Object& node);
  void DeleteNode(const Object& node);
  // The stored record itself, or null.
  NodeRecordPtr GetNodeInfo(const std::string& nodeName) const;
  std::vector<std::string> GetNodeList() const;

  void UpdatePodInfo(const std::string& nodeName, const std::string& podName);
  void DeletePodInfo(const std::string& nodeName);
  // The dynamic pod of the node, or the empty text.
  std::string QueryPodInfo(const std::string& nodeName) const;

 private:
  mutable std::shared_mutex nodeMu_;
  std::unordered_map<std::string, NodeRecordPtr> nodeList_;
  mutable std::shared_mutex podMu_;
  std::unordered_map<std::string, std::string> nodePodInfo_;
};

// The process-wide tables.
NodeCache& ProcessNodeCache();
void AddNode(const Object& node);
void UpdateNode(const Object& node);
void DeleteNode(const Object& node);
NodeRecordPtr GetNodeInfo(const std::string& nodeName);
std::vector<std::string> GetNodeList();
void UpdatePodInfo(const std::string& nodeName, const std::string& podName);
void DeletePodInfo(const std::string& nodeName);
std::string QueryPodInfo(const std::string& nodeName);

}  // namespace taskweave::worker_manager::cache::nodecache
