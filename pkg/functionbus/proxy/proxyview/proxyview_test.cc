/*
 * Checks that a node's first recorded port survives a later registration with another address and
 * port, and that nodes are kept apart.
 */
#include "pkg/functionbus/proxy/proxyview/proxyview.h"

#include <gtest/gtest.h>

namespace taskweave::functionbus::proxy::proxyview {
namespace {

TEST(ProxyViewTest, FirstPortOfANodeStays) {
  ProxyView view;
  EXPECT_EQ(view.GetProxyGRPCPortByNode("node1"), "");
  view.SetProxyAddr("10.0.0.1", "node1", "22423", "22769");
  view.SetProxyAddr("10.0.0.9", "node1", "22423", "30000");  // re-registered elsewhere
  view.SetProxyAddr("10.0.0.2", "node2", "22423", "22770");
  EXPECT_EQ(view.GetProxyGRPCPortByNode("node1"), "22769");
  EXPECT_EQ(view.GetProxyGRPCPortByNode("node2"), "22770");
  // Lookup needs the exact name: "node" is only a prefix of the recorded ones.
  EXPECT_EQ(view.GetProxyGRPCPortByNode("node"), "");
}

}  // namespace
}  // namespace taskweave::functionbus::proxy::proxyview
