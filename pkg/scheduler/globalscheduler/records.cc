/*
 * Stores the scheduler tree in etcd and rebuilds it from there. An update turns each node into one
 * JSON value that lists its children one level deep and puts it under a key made from level and
 * name. Recovery reads the whole prefix in ascending key order, takes the number of levels from
 * the last keys and links the records back into shared nodes. With that order a child's own record
 * normally comes before its parent's, so the parent finds the full child.
 */
#include "pkg/scheduler/globalscheduler/records.h"

#include <map>
#include <optional>

#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/jsoncodec/writer.h"
#include "pkg/common/logger/log.h"
#include "pkg/scheduler/common/utils.h"

namespace taskweave::scheduler::globalscheduler {

namespace etcd3 = taskweave::common::etcd3;
namespace gofmt = taskweave::common::gofmt;
namespace jsoncodec = taskweave::common::jsoncodec;
namespace logger = taskweave::common::logger;

// A child inside its parent's record: its own children are not written.
struct ChildRecord {
  // MarshalNode leaves this unset, so it is written as null, and BuildTree does not read it.
  std::optional<std::map<std::string, int>> Children;
  int Level = 0;
  std::string Name;
  std::string Address;
};
TW_JSON_RECORD(ChildRecord, Field("children", &ChildRecord::Children),
               Field("level", &ChildRecord::Level), Field("name", &ChildRecord::Name),
               Field("address", &ChildRecord::Address))

struct NodeRecord {
  std::optional<std::map<std::string, ChildRecord>> Children;
  int Level = 0;
  std::string Name;
  std::string Address;
};
TW_JSON_RECORD(NodeRecord, Field("children", &NodeRecord::Children),
               Field("level", &NodeRecord::Level), Field("name", &NodeRecord::Name),
               Field("address", &NodeRecord::Address))

std::string NodeKey(const Node& node) {
  // Level 1 and name d1-a give domain-1/d1-a after the prefix; recovery parses level and name back
  // out of the key.
  return gofmt::Sprintf("%sdomain-%d/%s", kTreePrefix, node.Level, node.Name);
}

Result<std::string> MarshalNode(const Node& node) {
  NodeRecord r{std::nullopt, node.Level, node.Name, node.Address};
  if (node.Children) {
    r.Children.emplace();
    for (const auto& [name, child] : *node.Children) {
      (*r.Children)[name] = ChildRecord{std::nullopt, child->Level, child->Name, child->Address};
    }
  }
  return jsoncodec::TryMarshal(r);
}

// Any number of levels: three configured fan-outs grow a fourth level, and a tree the system
// grew itself must come back after a change of leader, or no leader could serve.
Result<BuiltTree> BuildTree(int levelNum, const std::vector<etcd3::KeyValue>& records) {
  if (levelNum < 0) return Fail(gofmt::Sprintf("invalid levelNum %d", levelNum));
  BuiltTree t;
  t.levels.resize(static_cast<std::size_t>(levelNum));
  for (const auto& kv : records) {
    auto r = jsoncodec::Unmarshal<NodeRecord>(kv.value);
    if (!r) return Fail(std::move(r).error());
    // A record outside the requested levels is skipped, whereas a value that does not parse fails
    // the whole rebuild.
    if (r->Level < 0 || r->Level >= levelNum) continue;
    auto node = std::make_shared<Node>();
    node->Level = r->Level;
    node->Name = r->Name;
    node->Address = r->Address;
    node->Children.emplace();
    if (r->Children) {
      for (const auto& [name, c] : *r->Children) {
        if (c.Level < 0 || c.Level >= levelNum) continue;
        auto& level = t.levels[static_cast<std::size_t>(c.Level)];
        NodePtr child;
        // Reusing the node from the level map keeps one object per scheduler; a new one made from
        // this short entry would lack the child's own children.
        if (auto it = level.find(c.Name); it != level.end()) {
          child = it->second;  // its own record came first
        } else {
          child = std::make_shared<Node>();
          child->Level = c.Level;
          child->Name = c.Name;
          child->Address = c.Address;
          if (c.Level > 0) child->Children.emplace();
          level[c.Name] = child;
        }
        // The parent link is a raw pointer; the node stays alive through its level map, filled in
        // below.
        child->parent = node.get();
        (*node->Children)[name] = child;
        if (c.Level == 0) ++t.leafNodeCount;
      }
    }
    if (node->Level == 0 && node->Children->empty()) node->Children.reset();
    auto& own = t.levels[static_cast<std::size_t>(node->Level)];
    // When the parent's record was read first, it made a short child entry. The full node takes
    // over that entry's parent link and its place in the parent's map, so both maps point to the
    // same object.
    if (auto it = own.find(node->Name); it != own.end() && it->second->parent) {
      node->parent = it->second->parent;  // listed by a record read before
      if (node->parent->Children) (*node->parent->Children)[node->Name] = node;
    }
    own[node->Name] = node;
  }
  return t;
}

etcd3::EtcdCtxInfo TreeRecords::Call() const {
  return etcd3::CreateEtcdCtxInfo(
      etcd3::Context::WithTimeout(etcd3::Context::Background(), timeout_));
}

// Writes one record at a time and stops at the first failure; records put before it stay in etcd.
Status TreeRecords::updateEtcd(const std::vector<const Node*>& nodes) const {
  auto& log = logger::GetLogger();
  for (const Node* node : nodes) {
    const std::string key = NodeKey(*node);
    auto value = MarshalNode(*node);
    if (!value) {
      log.Errorf("failed to marshal, name %s, error: %s", node->Name, value.error());
      return Fail(std::move(value).error());
    }
    if (auto st = client_->Put(Call(), key, *value); !st) {
      log.Errorf("failed to put etcd, name %s, error: %s", key, st.error());
      return st;
    }
    log.Infof("succeed to update scheduler %s, ip %s, level %d to etcd", node->Name, node->Address,
              node->Level);
  }
  return Ok();
}

Status TreeRecords::deleteNodeInEtcd(const Node& node) const {
  auto& log = logger::GetLogger();
  const std::string key = NodeKey(node);
  if (auto st = client_->Delete(Call(), key, {etcd3::WithPrefix()}); !st) {
    log.Errorf("failed to delete node in etcd, name %s, error: %s", key, st.error());
    return st;
  }
  log.Infof("succeed to delete scheduler %s, ip %s, level %d in etcd", node.Name, node.Address,
            node.Level);
  return Ok();
}

Result<BuiltTree> TreeRecords::recoverTreeFromEtcd() const {
  auto rsp = client_->GetResponse(
      Call(), kTreePrefix,
      {etcd3::WithPrefix(), etcd3::WithSort(etcd3::SortTarget::kKey, etcd3::SortOrder::kAscend)});
  if (!rsp) return Fail(std::move(rsp).error());
  const auto& kvs = rsp->kvs;
  // An empty etcd is a fresh start, not an error: the result has no levels and no leaves.
  if (kvs.empty()) return BuiltTree{};
  // One record alone means a single domain scheduler over its leaves, hence levels 0 and 1.
  int levelNum = 2;
  if (kvs.size() >= 2) {
    auto last = scheduler::common::ParseSchedulerInfoPathKey(kvs.back().key);
    if (!last) return Fail(std::move(last).error());
    auto before = scheduler::common::ParseSchedulerInfoPathKey(kvs[kvs.size() - 2].key);
    if (!before) return Fail(std::move(before).error());
    // The last key is taken as the top, so its level must differ from that of the key before it.
    // Keys domain-1/a, domain-1/b and domain-2/c end in levels 1 and 2, which makes c the top and
    // levelNum 3; without c they end in 1 and 1, and recovery fails.
    if (last->level == before->level || last->name == before->name) {
      return Fail("etcd data: tree exist more than one top node");
    }
    levelNum = last->level + 1;
  }
  return BuildTree(levelNum, kvs);
}

}  // namespace taskweave::scheduler::globalscheduler
