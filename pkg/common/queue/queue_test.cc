/*
 * Checks that an empty queue reports failure, and that mixed values leave in the order they came
 * in.
 */
#include "pkg/common/queue/queue.h"

#include <gtest/gtest.h>

#include <any>
#include <string>

namespace taskweave::common::queue {
namespace {

TEST(FifoQueue, EmptyFrontAndPopFail) {
  FifoQueue<> q;
  auto front = q.Front();
  ASSERT_FALSE(front.has_value());
  EXPECT_EQ(front.error().Text(), "empty queue");
  auto pop = q.Pop();
  ASSERT_FALSE(pop.has_value());
  EXPECT_EQ(pop.error().Text(), "empty queue");
  EXPECT_EQ(q.Len(), 0u);
}

TEST(FifoQueue, PopsInPushOrderAndFrontKeepsLen) {
  FifoQueue<> q;
  // Calls go through the base interface, with std::any as the default value type.
  Queue<>& iface = q;
  ASSERT_TRUE(iface.Push(1).has_value());
  ASSERT_TRUE(iface.Push(std::string("two")).has_value());
  ASSERT_TRUE(iface.Push(3.5).has_value());
  // any_cast needs the exact stored type and throws otherwise, so each cast also checks which
  // value came out.
  EXPECT_EQ(std::any_cast<int>(*iface.Front()), 1);
  EXPECT_EQ(iface.Len(), 3u);
  EXPECT_EQ(std::any_cast<int>(*iface.Pop()), 1);
  EXPECT_EQ(std::any_cast<std::string>(*iface.Pop()), "two");
  EXPECT_EQ(std::any_cast<double>(*iface.Pop()), 3.5);
  EXPECT_FALSE(iface.Pop().has_value());
}

}  // namespace
}  // namespace taskweave::common::queue
