/*
 * Checks that the label index and the IP list stay in step as nodes are added, relabelled and
 * removed. One registry is carried through the whole test, so each stage relies on the state the
 * previous one left.
 */
#include "pkg/frontend-invoke/functionlb/nodes.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace taskweave::frontend_invoke::functionlb {
namespace {

using Labels = std::vector<std::map<std::string, std::string>>;

// The leading slash makes an empty first part, so the id lands as the tenth.
std::string Key(std::string_view id) {
  return "/zd/node/business/vqk/tenant/0/node/ns/" + std::string(id);
}

Node N(std::string ip, std::map<std::string, std::string> labels) {
  Node n;
  n.NodeIP = std::move(ip);
  n.Label = std::move(labels);
  return n;
}

TEST(Nodes, LabelsFollowUpdatesAndRemovals) {
  Nodes nodes;
  nodes.AddNode(N("10.0.0.1", {{"zone", "a"}, {"gpu", "yes"}}), Key("n1"));
  nodes.AddNode(N("10.0.0.2", {{"zone", "a"}}), Key("n2"));
  nodes.AddNode(N("10.0.0.3", {}), "/zd/node/short");  // not a node key: ignored
  auto ips = nodes.GetAllNodeIP();
  // Sorted because the getter promises no order.
  std::sort(ips.begin(), ips.end());
  EXPECT_EQ(ips, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));

  struct Case {
    std::string name;
    Labels labels;
    std::vector<std::string> want;
  } before[] = {
      {"one label", {{{"zone", "a"}}}, {"n1", "n2"}},
      {"two labels name n1 twice", {{{"zone", "a"}}, {{"gpu", "yes"}}}, {"n1", "n2", "n1"}},
      {"unknown value", {{{"zone", "b"}}}, {}},
      {"unknown key", {{{"disk", "ssd"}}}, {}},
  };
  // Ids come out label by label, each group in set order: zone a gives n1, n2, then gpu yes adds
  // n1 again.
  for (const Case& c : before) EXPECT_EQ(nodes.GetNodesByLabel(c.labels), c.want) << c.name;

  // n1 moves to zone b, loses its gpu label (an empty value counts as gone).
  nodes.AddNode(N("10.0.0.1", {{"zone", "b"}, {"gpu", ""}}), Key("n1"));
  EXPECT_EQ(nodes.GetNodesByLabel({{{"zone", "a"}}}), std::vector<std::string>{"n2"});
  EXPECT_EQ(nodes.GetNodesByLabel({{{"zone", "b"}}}), std::vector<std::string>{"n1"});
  EXPECT_TRUE(nodes.GetNodesByLabel({{{"gpu", "yes"}}}).empty());

  nodes.RemoveNode(N("10.0.0.2", {{"zone", "a"}}), Key("n2"));
  // The set for zone a is now empty but still filed, so the lookup finds it and adds nothing.
  EXPECT_TRUE(nodes.GetNodesByLabel({{{"zone", "a"}}}).empty());
  EXPECT_EQ(nodes.GetAllNodeIP(), std::vector<std::string>{"10.0.0.1"});
}

}  // namespace
}  // namespace taskweave::frontend_invoke::functionlb
