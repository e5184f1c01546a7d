// The frontend's registry of the cluster's nodes, mirrored from the "/zd/node" records: node id
// to record, and label key to label value to the ids carrying it. One lock over both maps; all
// calls are safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/jsoncodec/record.h"

namespace taskweave::frontend_invoke::functionlb {

struct Node {
  std::string NodeIP;
  int64_t CPU = 0;
  int64_t Mem = 0;
  int64_t Storage = 0;
  std::map<std::string, std::string> Label;
};
TW_JSON_RECORD(Node, Field("nodeIP", &Node::NodeIP), Field("allocatableCPU", &Node::CPU),
               Field("allocatableMemory", &Node::Mem), Field("allocatableStorage", &Node::Storage),
               Field("label", &Node::Label))

// The node id of a node key (its ninth part of ten), or empty for a key of another shape.
std::string NodeIDFromKey(std::string_view key);

class Nodes {
 public:
  // Files or updates the node of the key.
  void AddNode(const Node& node, std::string_view key);
  // Removes the node of the key; `node` is the record it had (the event's previous value).
  void RemoveNode(const Node& node, std::string_view key);
  // The IP of every filed node, in no fixed order.
  std::vector<std::string> GetAllNodeIP() const;
  // The ids carrying any of the labels; an id matched by two labels is listed twice.
  std::vector<std::string> GetNodesByLabel(
      const std::vector<std::map<std::string, std::string>>& labels) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Node> nodeList_;
  std::map<std::string, std::map<std::string, std::set<std::string>>> nodesMap_;
};

// The process's registry.
Nodes& GetNodes();

}  // namespace taskweave::frontend_invoke::functionlb
