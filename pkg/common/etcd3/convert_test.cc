/*
 * Fills protobuf responses by hand, notes where their long strings live in memory, converts the
 * responses and compares addresses afterwards. The first half covers a range response, the second
 * a transaction holding a get, a delete and a put. Contents are compared as well in the first
 * half, so a pair that lands in the wrong place also fails.
 */
#include "pkg/common/etcd3/convert.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace taskweave::common::etcd3 {
namespace {

// Long enough that a copy would need a block of its own.
std::string Long(char c, int i) { return std::string(100, c) + std::to_string(i); }

// The keys and values of a spent response are moved into the records, not copied: the records
// hold the very same blocks.
TEST(FromPbTest, MovesKeysAndValuesOutOfTheResponse) {
  etcdserverpb::RangeResponse range;
  range.mutable_header()->set_revision(9);
  range.set_count(2);
  std::vector<const char*> blocks;
  for (int i = 0; i < 2; ++i) {
    auto* kv = range.add_kvs();
    kv->set_key(Long('k', i));
    kv->set_value(Long('v', i));
    // Revisions 1 and 2 differ, so the checks below also notice a changed order.
    kv->set_mod_revision(i + 1);
    // The addresses are taken once the strings are set, as setting them may allocate a new block.
    blocks.push_back(kv->key().data());
    blocks.push_back(kv->value().data());
  }
  RangeResponse r = FromPb(std::move(range));
  ASSERT_EQ(r.kvs.size(), 2u);
  EXPECT_EQ(r.header.revision, 9);
  EXPECT_EQ(r.count, 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(r.kvs[i].key, Long('k', i));
    EXPECT_EQ(r.kvs[i].value, Long('v', i));
    EXPECT_EQ(r.kvs[i].modRevision, i + 1);
    // Each pair added two entries to blocks: for i = 1 the key is blocks[2] and the value
    // blocks[3].
    EXPECT_EQ(r.kvs[i].key.data(), blocks[2 * i]);
    EXPECT_EQ(r.kvs[i].value.data(), blocks[2 * i + 1]);
  }

  etcdserverpb::TxnResponse txn;
  txn.set_succeeded(true);
  // These strings sit deeper in the message, so each nested conversion has to pass the move on.
  auto* got = txn.add_responses()->mutable_response_range()->add_kvs();
  got->set_value(Long('g', 0));
  const char* getBlock = got->value().data();
  auto* del = txn.add_responses()->mutable_response_delete_range();
  del->set_deleted(1);
  del->add_prev_kvs()->set_value(Long('d', 0));
  const char* delBlock = del->prev_kvs(0).value().data();
  auto* put = txn.add_responses()->mutable_response_put();
  put->mutable_prev_kv()->set_value(Long('p', 0));
  const char* putBlock = put->prev_kv().value().data();
  TxnResponse t = FromPb(std::move(txn));
  ASSERT_EQ(t.responses.size(), 3u);
  EXPECT_TRUE(t.succeeded);
  EXPECT_EQ(t.responses[0].type, Op::Type::kGet);
  EXPECT_EQ(t.responses[0].get.kvs.at(0).value.data(), getBlock);
  EXPECT_EQ(t.responses[1].type, Op::Type::kDelete);
  EXPECT_EQ(t.responses[1].del.deleted, 1);
  EXPECT_EQ(t.responses[1].del.prevKvs.at(0).value.data(), delBlock);
  EXPECT_EQ(t.responses[2].type, Op::Type::kPut);
  // Asserted first, because prevKv is filled only when the flag is set.
  ASSERT_TRUE(t.responses[2].put.hasPrevKv);
  EXPECT_EQ(t.responses[2].put.prevKv.value.data(), putBlock);
}

}  // namespace
}  // namespace taskweave::common::etcd3
