#include "pkg/common/grpcutil/arena_message.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime_rpc.pb.h"
#include "test/support/memory/alloc_probe.h"

namespace taskweave::common::grpcutil {
namespace {

namespace memory = taskweave::test::support::memory;
using runtime_rpc::StreamingMessage;
using Arena = ArenaMessage<StreamingMessage>;

// A call of the invocation road with short texts (inline in their strings).
void FillCall(StreamingMessage& m, const std::string& arg) {
  m.set_messageid("m-1");
  auto* c = m.mutable_callreq();
  c->set_function("0/fn/$latest");
  c->set_requestid("r-1");
  c->set_traceid("t-1");
  c->set_senderid("s-1");
  c->add_args()->set_value("");
  c->add_args()->set_value(arg);
}

TEST(ArenaMessageTest, ACallTakesOneAllocationAPlainMessageOnePerField) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "under ThreadSanitizer the message is a plain one";
#endif
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer owns operator new, so allocations cannot be counted";
#endif
  const auto atArena = memory::ThreadAllocations();
  {
    Arena m = Arena::Make();
    FillCall(m.Get(), "short");
    EXPECT_EQ(memory::ThreadAllocations() - atArena, 1u);
  }
  const auto atPlain = memory::ThreadAllocations();
  StreamingMessage plain;
  FillCall(plain, "short");
  // The call, two arguments and their list, and each string set.
  EXPECT_GE(memory::ThreadAllocations() - atPlain, 12u);
}

// The message stays where it was built while the handle moves (a writer reads it in place), and a
// field larger than the first block is kept whole.
TEST(ArenaMessageTest, MovesKeepTheMessageInPlaceAndLargeFieldsWhole) {
  const std::string large(100000, 'x');
  Arena m = Arena::Make();
  FillCall(m.Get(), large);
  const StreamingMessage* at = &m.Get();
  Arena moved = std::move(m);
  EXPECT_FALSE(m);
  ASSERT_TRUE(moved);
  EXPECT_EQ(&moved.Get(), at);
  Arena again;
  again = std::move(moved);
  EXPECT_EQ(&again.Get(), at);
  StreamingMessage plain;
  FillCall(plain, large);
  std::string wire;
  ASSERT_TRUE(again.Get().SerializeToString(&wire));
  EXPECT_EQ(wire, plain.SerializeAsString());
  EXPECT_EQ(again.Get().callreq().args(1).value(), large);
}

// A message with a map field, copied in from a plain one and let go with its arena.
TEST(ArenaMessageTest, AMapFieldCopiedInGoesWithItsArena) {
  StreamingMessage plain;
  FillCall(plain, "short");
  (*plain.mutable_callreq()->mutable_createoptions())["key"] = "value";
  for (int i = 0; i < 3; ++i) {
    Arena m = Arena::Make();
    *m.Get().mutable_callreq() = plain.callreq();
    EXPECT_EQ(m.Get().callreq().createoptions().at("key"), "value");
    Arena next = Arena::Make();
    next = std::move(m);  // the first arena goes here
  }
}

}  // namespace
}  // namespace taskweave::common::grpcutil
