// The scheduler tree's records in etcd: one record per domain scheduler under
// "/zd/scheduler/business/vqk/domain-<level>/<name>", holding the node and its children one
// level deep, from which a new leader rebuilds the tree. Calls run under the tree's lock; each
// etcd call has its own deadline.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "pkg/common/etcd3/client.h"
#include "pkg/common/result/result.h"
#include "pkg/scheduler/globalscheduler/tree.h"

namespace taskweave::scheduler::globalscheduler {

inline constexpr char kTreePrefix[] = "/zd/scheduler/business/vqk/";

std::string NodeKey(const Node& node);
// {"children":{<name>:{"children":null,"level","name","address"}...},"level","name","address"}
Result<std::string> MarshalNode(const Node& node);

struct BuiltTree {
  std::vector<NodeMap> levels;
  int leafNodeCount = 0;
};
// Rebuilds the levels from records in increasing key order.
Result<BuiltTree> BuildTree(int levelNum,
                            const std::vector<taskweave::common::etcd3::KeyValue>& records);

class TreeRecords {
 public:
  explicit TreeRecords(const taskweave::common::etcd3::EtcdClientInterface* client,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5))
      : client_(client), timeout_(timeout) {}

  Status updateEtcd(const std::vector<const Node*>& nodes) const;
  Status deleteNodeInEtcd(const Node& node) const;
  Result<BuiltTree> recoverTreeFromEtcd() const;

 private:
  taskweave::common::etcd3::EtcdCtxInfo Call() const;
  const taskweave::common::etcd3::EtcdClientInterface* client_;
  const std::chrono::milliseconds timeout_;
};

}  // namespace taskweave::scheduler::globalscheduler
