/*
 * Keeps cluster nodes findable by id and by label pair. AddNode and RemoveNode take the id from
 * the record's key and change both maps under one exclusive lock, so a reader never meets a
 * half-made change. The getters copy their results out under a shared lock.
 */
#include "pkg/frontend-invoke/functionlb/nodes.h"

#include <mutex>

namespace taskweave::frontend_invoke::functionlb {

// Splits on every slash; a leading one yields an empty first part, so "/a/b" gives three parts:
// "", "a" and "b".
std::string NodeIDFromKey(std::string_view key) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = key.find('/', start);
    parts.push_back(key.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  if (parts.size() != 10) return {};
  return std::string(parts[9]);
}

void Nodes::AddNode(const Node& node, std::string_view key) {
  const std::string id = NodeIDFromKey(key);
  if (id.empty()) return;
  std::unique_lock lock(mu_);
  auto filed = nodeList_.find(id);
  if (filed != nodeList_.end()) {
    // A label that went away, or whose value changed, no longer names this node: a relabelled
    // node must not be picked for its old label.
    for (const auto& [k, v] : filed->second.Label) {
      auto now = node.Label.find(k);
      if (now == node.Label.end() || now->second.empty() || now->second != v)
        nodesMap_[k][v].erase(id);
    }
  }
  // Must follow the erasing above: a pair whose old and new values are both empty is erased there
  // and put back here.
  for (const auto& [k, v] : node.Label) nodesMap_[k][v].insert(id);
  nodeList_[id] = node;
}

void Nodes::RemoveNode(const Node& node, std::string_view key) {
  const std::string id = NodeIDFromKey(key);
  if (id.empty()) return;
  std::unique_lock lock(mu_);
  // Only the pairs of the passed record are unfiled, so it must carry the labels last filed.
  for (const auto& [k, v] : node.Label) {
    auto byKey = nodesMap_.find(k);
    if (byKey == nodesMap_.end()) continue;
    auto byValue = byKey->second.find(v);
    if (byValue != byKey->second.end()) byValue->second.erase(id);
  }
  nodeList_.erase(id);
}

std::vector<std::string> Nodes::GetAllNodeIP() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> ips;
  ips.reserve(nodeList_.size());
  for (const auto& [id, n] : nodeList_) ips.push_back(n.NodeIP);
  return ips;
}

std::vector<std::string> Nodes::GetNodesByLabel(
    const std::vector<std::map<std::string, std::string>>& labels) const {
  std::shared_lock lock(mu_);
  std::vector<std::string> ids;
  for (const auto& label : labels) {
    // Pairs within one map are alternatives too, not joint conditions.
    for (const auto& [k, v] : label) {
      auto byKey = nodesMap_.find(k);
      if (byKey == nodesMap_.end()) continue;
      auto byValue = byKey->second.find(v);
      if (byValue == byKey->second.end()) continue;
      ids.insert(ids.end(), byValue->second.begin(), byValue->second.end());
    }
  }
  return ids;
}

Nodes& GetNodes() {
  // Never deleted, so it stays usable while static objects are destroyed at exit.
  static Nodes* nodes = new Nodes();
  return *nodes;
}

}  // namespace taskweave::frontend_invoke::functionlb
