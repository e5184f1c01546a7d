/*
 * Turns Kubernetes node objects into NodeInfo values and keeps them by node name, next to a
 * separate table from node name to pod name. Node events are parsed before the lock is taken,
 * which keeps JSON work and quantity parsing out of the critical section. Readers get a shared
 * record and call Load on it for a consistent copy. The free functions at the end forward to one
 * process-wide cache, while separate NodeCache objects share nothing with it.
 */
#include "pkg/worker-manager/cache/nodecache/nodecache.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "pkg/common/k8sclient/quantity.h"
#include "pkg/common/logger/log.h"
#include "pkg/worker-manager/utils/kube.h"

namespace taskweave::worker_manager::cache::nodecache {
namespace {

using common::k8sclient::Quantity;
using common::logger::GetLogger;

// A missing or non-object level, a value that is not a string and an unparsable quantity all give
// 0, so the caller cannot tell them from a real zero.
std::int64_t Allocatable(const Object& node, const char* name, bool milli) {
  auto status = node.find("status");
  if (status == node.end() || !status->is_object()) return 0;
  auto alloc = status->find("allocatable");
  if (alloc == status->end() || !alloc->is_object()) return 0;
  auto v = alloc->find(name);
  if (v == alloc->end() || !v->is_string()) return 0;
  auto q = Quantity::Parse(v->get<std::string>());
  if (!q) return 0;
  // Whole cores from millicores, rounded up; bytes as they are.
  return milli ? (q->MilliValue() + 999) / 1000 : q->Value();
}

std::map<std::string, std::string> Labels(const Object& node) {
  std::map<std::string, std::string> out;
  auto meta = node.find("metadata");
  if (meta == node.end() || !meta->is_object()) return out;
  auto labels = meta->find("labels");
  if (labels == meta->end() || !labels->is_object()) return out;
  for (auto it = labels->begin(); it != labels->end(); ++it) {
    // Values that are not strings are skipped, because get<std::string>() would throw on them.
    if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

}  // namespace

NodeInfo NodeInfoFromNode(const Object& node) {
  NodeInfo info;
  info.NodeIP = utils::GetNodeIPAddress(node);
  info.Label = Labels(node);
  info.Status = utils::IsNodeReady(node);
  info.AllocatableCPU = Allocatable(node, "cpu", true);
  info.AllocatableMemory = Allocatable(node, "memory", false);
  info.AllocatableStorage = Allocatable(node, "ephemeral-storage", false);
  info.CustomResources = utils::GetCustomResources(node);
  return info;
}

// Room for 16 nodes up front avoids rehashing while the table is small; it is not a limit.
NodeCache::NodeCache() { nodeList_.reserve(16); }

// The first add wins: a known node keeps its record and values, and only UpdateNode changes them.
void NodeCache::AddNode(const Object& node) {
  const std::string name = common::k8sclient::Name(node);
  NodeInfo info = NodeInfoFromNode(node);
  std::unique_lock lock(nodeMu_);
  if (nodeList_.contains(name)) {
    // Both paths release the lock before logging, so a log write does not hold up readers.
    lock.unlock();
    GetLogger().Warnf("node %s already exists in node list", name);
    return;
  }
  nodeList_.emplace(name, std::make_shared<NodeRecord>(std::move(info)));
  lock.unlock();
  GetLogger().Debugf("add node %s to node list", name);
}

void NodeCache::UpdateNode(const Object& node) {
  const std::string name = common::k8sclient::Name(node);
  NodeInfo info = NodeInfoFromNode(node);
  {
    std::unique_lock lock(nodeMu_);
    // For an unknown name operator[] inserts a null pointer, which is filled before the lock is
    // released, so no reader finds a null record. An update therefore also adds a node.
    NodeRecordPtr& record = nodeList_[name];
    if (record == nullptr) record = std::make_shared<NodeRecord>(NodeInfo{});
    // Stores into the existing record instead of replacing the pointer, or holders would keep
    // stale values. The record's lock is taken inside nodeMu_; Load takes only the record's lock,
    // so the two cannot deadlock.
    record->Store(std::move(info));
  }
  GetLogger().Debugf("node %s is updated", name);
}

void NodeCache::DeleteNode(const Object& node) {
  const std::string name = common::k8sclient::Name(node);
  std::size_t erased = 0;
  {
    std::unique_lock lock(nodeMu_);
    // Drops only the table's reference. A holder keeps a usable record, but later updates under
    // this name go to a new one.
    erased = nodeList_.erase(name);
  }
  if (erased > 0) {
    GetLogger().Debugf("delete node %s from node list", name);
  } else {
    GetLogger().Warnf("node %s does not exist in node list", name);
  }
}

NodeRecordPtr NodeCache::GetNodeInfo(const std::string& nodeName) const {
  std::shared_lock lock(nodeMu_);
  auto it = nodeList_.find(nodeName);
  return it == nodeList_.end() ? nullptr : it->second;
}

// A snapshot in no particular order, as the table is hashed; a listed node may be gone by the time
// it is looked up.
std::vector<std::string> NodeCache::GetNodeList() const {
  std::shared_lock lock(nodeMu_);
  std::vector<std::string> out;
  out.reserve(nodeList_.size());
  for (const auto& [name, record] : nodeList_) out.push_back(name);
  return out;
}

void NodeCache::UpdatePodInfo(const std::string& nodeName, const std::string& podName) {
  std::unique_lock lock(podMu_);
  // One pod per node: a later name replaces the earlier one.
  nodePodInfo_[nodeName] = podName;
}

void NodeCache::DeletePodInfo(const std::string& nodeName) {
  std::unique_lock lock(podMu_);
  nodePodInfo_.erase(nodeName);
}

std::string NodeCache::QueryPodInfo(const std::string& nodeName) const {
  std::shared_lock lock(podMu_);
  auto it = nodePodInfo_.find(nodeName);
  return it == nodePodInfo_.end() ? std::string() : it->second;
}

NodeCache& ProcessNodeCache() {
  // Initialization of the static is thread-safe, and the cache is never destroyed, so threads
  // still running at process exit can use it.
  static NodeCache* cache = new NodeCache();
  return *cache;
}

void AddNode(const Object& node) { ProcessNodeCache().AddNode(node); }
void UpdateNode(const Object& node) { ProcessNodeCache().UpdateNode(node); }
void DeleteNode(const Object& node) { ProcessNodeCache().DeleteNode(node); }
NodeRecordPtr GetNodeInfo(const std::string& nodeName) {
  return ProcessNodeCache().GetNodeInfo(nodeName);
}
std::vector<std::string> GetNodeList() { return ProcessNodeCache().GetNodeList(); }
void UpdatePodInfo(const std::string& nodeName, const std::string& podName) {
  ProcessNodeCache().UpdatePodInfo(nodeName, podName);
}
void DeletePodInfo(const std::string& nodeName) { ProcessNodeCache().DeletePodInfo(nodeName); }
std::string QueryPodInfo(const std::string& nodeName) {
  return ProcessNodeCache().QueryPodInfo(nodeName);
}

}  // namespace taskweave::worker_manager::cache::nodecache
