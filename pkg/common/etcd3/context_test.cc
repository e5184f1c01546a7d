/*
 * Checks that cancellation runs down a chain of contexts and not up, that a child's deadline can
 * only be tighter than its parent's, and that the background context stays inert. A last table
 * pins the range ends computed for key prefixes. The tests neither sleep nor need a server:
 * deadlines lie well ahead or already in the past.
 */
#include "pkg/common/etcd3/context.h"

#include <gtest/gtest.h>

#include "pkg/common/etcd3/types.h"

namespace taskweave::common::etcd3 {
namespace {

TEST(ContextTest, CancelReachesChildrenNotParents) {
  Context parent = Context::WithCancel(Context::Background());
  Context child = Context::WithCancel(parent);
  // The hour is far off, so the error checked below can only stem from the cancelled child.
  Context grandchild = Context::WithTimeout(child, std::chrono::hours(1));
  child.Cancel();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err(), "context canceled");
  EXPECT_TRUE(grandchild.Token().stop_requested());

  parent.Cancel();
  Context late = Context::WithCancel(parent);  // made after the parent ended
  EXPECT_TRUE(late.Done());
}

TEST(ContextTest, DeadlinesAreInheritedAndOnlyShortened) {
  auto soon = Context::Clock::now() + std::chrono::seconds(10);
  Context a = Context::WithDeadline(Context::Background(), soon);
  Context b = Context::WithTimeout(a, std::chrono::hours(1));
  // b asks for an hour but keeps the 10 seconds of a, the earlier of the two.
  EXPECT_EQ(b.Deadline(), soon);
  Context past = Context::WithDeadline(a, Context::Clock::now() - std::chrono::seconds(1));
  EXPECT_TRUE(past.Done());
  EXPECT_EQ(past.Err(), "context deadline exceeded");
  EXPECT_FALSE(a.Done());
  EXPECT_FALSE(Context::Background().Deadline().has_value());
}

TEST(ContextTest, BackgroundCannotBeCancelled) {
  Context::Background().Cancel();
  EXPECT_FALSE(Context::Background().Done());
  // Nothing can register on it: every call's context would otherwise share its one lock.
  EXPECT_FALSE(Context::Background().Token().stop_possible());
  Context child = Context::WithCancel(Context::Background());
  EXPECT_TRUE(child.Token().stop_possible());
  Context grandchild = Context::WithTimeout(child, std::chrono::hours(1));
  child.Cancel();
  EXPECT_TRUE(grandchild.Token().stop_requested());
}

// The slash is 0x2f, so its successor is '0' (0x30). Explicit lengths matter for the zero byte: a
// plain "\0" literal would give an empty string.
TEST(PrefixRangeEndTest, Table) {
  struct Case {
    std::string prefix, end;
  } cases[] = {
      {"/zd/aliases/", "/zd/aliases0"}, {"a", "b"},
      {std::string("a\xff", 2), "b"},   {std::string("\xff\xff", 2), std::string(1, '\0')},
      {"", std::string(1, '\0')},
  };
  for (const auto& c : cases) EXPECT_EQ(GetPrefixRangeEnd(c.prefix), c.end) << c.prefix;
}

}  // namespace
}  // namespace taskweave::common::etcd3
