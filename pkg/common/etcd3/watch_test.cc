/*
 * Runs real watches against a shared etcd and checks what reaches the consumer's queue. Each
 * fixture test writes below its own prefix, takes the revision that a put or delete returned, and
 * compares it with the Rev of the event read back. A test that wants live changes reads SYNCED
 * before it writes, because a put made ahead of the listing would arrive as a listed pair without
 * a PrevValue. The last tests lay a KeptWatch over such watches, once with a prefilled queue in
 * place of the first one.
 */
#include "pkg/common/etcd3/watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/common/etcd3/kept_watch.h"
#include "pkg/common/etcd3/test_util.h"
#include "test/support/logging/log_capture.h"

namespace taskweave::common::etcd3 {
namespace {

using testing::Call;
using testing::NextEvent;
namespace twlog = taskweave::test::support::logging;
namespace support = taskweave::test::support::etcd;

class EtcdWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = testing::Connect(support::SharedEtcd().Endpoint());
    ASSERT_TRUE(c) << c.error().Text();
    client_ = *c;
    prefix_ = support::TestPrefix();
  }
  void TearDown() override { (void)client_.Delete(Call(), prefix_, {WithPrefix()}); }
  std::string K(const std::string& n) const { return prefix_ + n; }
  // The revision in a put's response is also the modification revision of the pair it wrote, so
  // callers can expect it as Event::Rev. A failed put is recorded and gives 0.
  int64_t PutRev(const std::string& key, const std::string& value) {
    auto r = client_.PutWithResponse(Call(), key, value);
    EXPECT_TRUE(r);
    return r ? r->header.revision : 0;
  }

  EtcdClient client_;
  std::string prefix_;
};

void ExpectEvent(const std::optional<Event>& ev, int type, const std::string& key,
                 const std::string& value, const std::string& prev, int64_t rev) {
  // Guards the dereferences below. A failed ASSERT returns from this helper only, so the calling
  // test goes on to its next step.
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Type, type);
  EXPECT_EQ(ev->Key, key);
  EXPECT_EQ(ev->Value, value);
  EXPECT_EQ(ev->PrevValue, prev);
  EXPECT_EQ(ev->Rev, rev);
}

TEST_F(EtcdWatchTest, ListingThenSyncedThenLiveChanges) {
  // Written in the order b, a, c but expected as a, b, c: the listing comes in key order, while
  // each Rev still shows the order of writing.
  const int64_t rb = PutRev(K("b"), "vb");
  const int64_t ra = PutRev(K("a"), "va");
  const int64_t rc = PutRev(K("c"), "vc");
  auto w = client_.Watch(Context::Background(), prefix_, 0, true);
  auto q = w.ResultChan();
  ExpectEvent(NextEvent(q), Event::PUT, K("a"), "va", "", ra);
  ExpectEvent(NextEvent(q), Event::PUT, K("b"), "vb", "", rb);
  ExpectEvent(NextEvent(q), Event::PUT, K("c"), "vc", "", rc);
  auto synced = NextEvent(q);
  ASSERT_TRUE(synced);
  EXPECT_EQ(synced->Type, Event::SYNCED);
  EXPECT_EQ(synced->Key, "");
  EXPECT_EQ(synced->Rev, 0);
  // SyncedTimeText appends this mark and the seconds since process start, so finding it is enough
  // without fixing the clock.
  EXPECT_NE(synced->Value.find(" m=+"), std::string::npos) << synced->Value;

  const int64_t ra2 = PutRev(K("a"), "va2");
  auto del = client_.DeleteWithResponse(Call(), K("b"));
  ASSERT_TRUE(del);
  // The old value is there because the watch request asks etcd for the previous pair; listed pairs
  // above carry none.
  ExpectEvent(NextEvent(q), Event::PUT, K("a"), "va2", "va", ra2);
  // A delete has an empty Value, its old value in PrevValue, and the revision of the delete
  // itself.
  ExpectEvent(NextEvent(q), Event::DELETE, K("b"), "", "vb", del->header.revision);
  w.Stop();
}

TEST_F(EtcdWatchTest, RecursiveWatchCoversOnlyKeysBelow) {
  // Start adds the missing slash to a recursive key, so the watched prefix ends in "dir/". "dirty"
  // shares "dir" but not the slash; were it delivered, it would be the next event and fail the
  // check.
  auto w = client_.Watch(Context::Background(), K("dir"), 0, true);
  auto q = w.ResultChan();
  ASSERT_EQ(NextEvent(q)->Type, Event::SYNCED);
  PutRev(K("dirty"), "not below");
  const int64_t r = PutRev(K("dir/x"), "below");
  ExpectEvent(NextEvent(q), Event::PUT, K("dir/x"), "below", "", r);
  w.Stop();
}

TEST_F(EtcdWatchTest, MissingKeyGivesSyncedThenItsCreation) {
  // Without recursion the key gets no slash and no range end, so "single-other" does not match.
  // The listing finds no pair, which is no error, and SYNCED comes first.
  auto w = client_.Watch(Context::Background(), K("single"), 0, false);
  auto q = w.ResultChan();
  ASSERT_EQ(NextEvent(q)->Type, Event::SYNCED);
  PutRev(K("single-other"), "x");
  const int64_t r = PutRev(K("single"), "made");
  ExpectEvent(NextEvent(q), Event::PUT, K("single"), "made", "", r);
  w.Stop();
}

TEST_F(EtcdWatchTest, StartRevisionSkipsTheListing) {
  const int64_t r1 = PutRev(K("k"), "v1");
  const int64_t r2 = PutRev(K("k"), "v2");
  // A revision other than 0 skips the listing, and the stream starts at r1 + 1: "v1" is not
  // replayed, "v2" is. SYNCED is sent all the same.
  auto w = client_.Watch(Context::Background(), K("k"), r1, false);
  auto q = w.ResultChan();
  ASSERT_EQ(NextEvent(q)->Type, Event::SYNCED);
  ExpectEvent(NextEvent(q), Event::PUT, K("k"), "v2", "v1", r2);
  w.Stop();
}

TEST_F(EtcdWatchTest, CompactedStartRevisionEndsTheWatch) {
  const int64_t first = PutRev(K("k"), "v1");
  PutRev(K("k"), "v2");
  const int64_t last = PutRev(K("k"), "v3");
  // The watch will ask for first + 1, which lies below last because another put came between; etcd
  // has dropped that history.
  ASSERT_TRUE(client_.Compact(Call(), last));

  auto w = client_.Watch(Context::Background(), K("k"), first, false);
  auto q = w.ResultChan();
  // SYNCED is queued before the etcd stream is opened, so it precedes even an error about the
  // start revision.
  ASSERT_EQ(NextEvent(q)->Type, Event::SYNCED);
  // At most one ERROR, then the queue closes.
  int errors = 0;
  while (auto ev = NextEvent(q)) {
    ASSERT_EQ(ev->Type, Event::ERROR);
    EXPECT_EQ(ev->Value, "etcdserver: mvcc: required revision has been compacted");
    ++errors;
  }
  EXPECT_LE(errors, 1);
  // An empty result also ends the loop above, so this check is what proves that the queue was
  // closed.
  EXPECT_TRUE(q.Closed());
}

TEST_F(EtcdWatchTest, CompactionDoesNotDisturbALiveWatch) {
  auto w = client_.Watch(Context::Background(), prefix_, 0, true);
  auto q = w.ResultChan();
  ASSERT_EQ(NextEvent(q)->Type, Event::SYNCED);
  const int64_t r1 = PutRev(K("a"), "1");
  ExpectEvent(NextEvent(q), Event::PUT, K("a"), "1", "", r1);
  // The watch has already passed r1, so it loses nothing. Compaction keeps the newest pair as of
  // r1, which is why the next change can still report "1" as replaced.
  ASSERT_TRUE(client_.Compact(Call(), r1));
  const int64_t r2 = PutRev(K("a"), "2");
  ExpectEvent(NextEvent(q), Event::PUT, K("a"), "2", "1", r2);
  w.Stop();
}

TEST_F(EtcdWatchTest, StopDropsQueuedEventsAndLeavesTheQueueOpen) {
  auto w = client_.Watch(Context::Background(), prefix_, 0, true);
  auto q = w.ResultChan();
  ASSERT_EQ(NextEvent(q)->Type, Event::SYNCED);
  w.Stop();
  // Stop has joined the task, so nothing is left to push this change. The timed pop must come back
  // empty with the queue still open.
  PutRev(K("after-stop"), "x");
  EXPECT_FALSE(q.PopFor(std::chrono::milliseconds(300)).has_value());
  EXPECT_FALSE(q.Closed());
}

TEST_F(EtcdWatchTest, SlowConsumerHoldsTheWatchWithoutLosingEvents) {
  auto w = client_.Watch(Context::Background(), prefix_, 0, true);
  auto q = w.ResultChan();
  ASSERT_EQ(NextEvent(q)->Type, Event::SYNCED);
  // 2 * 200 + 50 = 450 events, more than twice what the queue holds, so the task has to wait for
  // room in Send while the rest stay in the stream.
  constexpr int kEvents = 2 * static_cast<int>(kWatchQueueSize) + 50;
  for (int i = 0; i < kEvents; ++i) PutRev(K("n"), std::to_string(i));
  // Reading starts only after the last put. The values count up from 0, so a lost, doubled or
  // reordered event shows at its index.
  for (int i = 0; i < kEvents; ++i) {
    auto ev = NextEvent(q);
    ASSERT_TRUE(ev);
    ASSERT_EQ(ev->Value, std::to_string(i));
  }
  w.Stop();
}

// Stop returns only once the watch's task has ended: its last log line is already written.
TEST_F(EtcdWatchTest, StopReturnsOnceTheWatchHasEnded) {
  for (int i = 0; i < 20; ++i) {
    // A new capture each round keeps the count to this round's single watch. Run writes the line
    // after the cancel and before the task ends, and Stop joins that task.
    twlog::LogCapture log;
    auto w = client_.Watch(Context::Background(), prefix_, 0, true);
    auto synced = NextEvent(w.ResultChan());
    ASSERT_TRUE(synced);
    ASSERT_EQ(synced->Type, Event::SYNCED);
    w.Stop();
    EXPECT_EQ(log.Count("context done channel is closed"), 1) << "round " << i;
  }
}

// A watch whose handle was dropped ends with its client's connection, which joins it: nothing
// runs on past the client.
TEST_F(EtcdWatchTest, ClientEndEndsTheWatchesItStarted) {
  // Only a placeholder to assign to. Copies of a queue share their contents, so q keeps reading
  // the watch's queue after the client has gone.
  EtcdWatchChan::Queue q(1);
  {
    auto c = testing::Connect(support::SharedEtcd().Endpoint());
    ASSERT_TRUE(c) << c.error().Text();
    // The temporary watch handle goes at the end of this statement; the connection's own list
    // keeps the watch running.
    q = c->Watch(Context::Background(), prefix_, 0, true).ResultChan();
    auto synced = NextEvent(q);
    ASSERT_TRUE(synced);
    ASSERT_EQ(synced->Type, Event::SYNCED);
  }
  // No wait is needed: the end of the connection joins the task and closes the queue before the
  // scope is left.
  EXPECT_TRUE(q.Closed());
  EXPECT_FALSE(q.TryPop().has_value());
}

// Starting and ending watches in every state: before the listing, after SYNCED, with events
// waiting in a full queue, through the caller's context, and kept watches around them.
TEST_F(EtcdWatchTest, StartStopStress) {
  for (int i = 0; i < 20; ++i) PutRev(K("s" + std::to_string(i)), "v");
  for (int i = 0; i < 60; ++i) {
    Context parent = Context::WithCancel(Context::Background());
    auto w = client_.Watch(parent, prefix_, 0, true);
    switch (i % 4) {
      case 0:
        break;  // at once
      case 1:
        (void)NextEvent(w.ResultChan());
        break;
      case 2:
        // 20 listed pairs and one SYNCED make 21 events.
        for (int j = 0; j < 21; ++j) (void)NextEvent(w.ResultChan());  // through SYNCED
        break;
      case 3:
        parent.Cancel();  // ended by the caller's context, then stopped
        break;
    }
    w.Stop();
  }
  KeptWatch::Options opts;
  opts.reopenDelay = std::chrono::milliseconds(1);
  for (int i = 0; i < 20; ++i) {
    std::atomic<int> seen{0};
    auto kw = KeptWatch::Start(
        client_, Context::Background(), prefix_, true, [&](const Event&) { ++seen; }, opts);
    // Odd rounds stop after at least one event was handled, even rounds right after the start.
    if (i % 2 == 1) {
      while (seen.load() == 0) std::this_thread::yield();
    }
    kw->Stop();
  }
}

// A cache that re-lists after its watch closed also forgets keys deleted in between.
TEST_F(EtcdWatchTest, KeptWatchSweepsKeysDeletedWhileClosed) {
  PutRev(K("kept"), "v");
  // Round 1 stands for a watch that saw two keys and then closed; while it was down
  // K("gone") was deleted. Round 2 is a real watch from revision 0.
  EtcdWatchChan::Queue first(8);
  Event a{Event::PUT, K("kept"), "v", "", 1};
  Event g{Event::PUT, K("gone"), "old", "", 2};
  first.Push(a);
  // This key is never written to etcd, so the real listing of round 2 cannot contain it.
  first.Push(g);
  first.Push(Event{Event::SYNCED, "", "t", "", 0});
  first.Close();
  int round = 0;
  // Roomy enough for the six expected events and the live one, so the callback's Push does not
  // have to wait.
  concurrency::BlockingQueue<Event> seen(64);
  KeptWatch::Options opts;
  opts.reopenDelay = std::chrono::milliseconds(1);
  opts.opener = [&](const Context& ctx) {
    // The first call hands out the closed queue, each later one a real watch that lists again.
    return round++ == 0 ? EtcdWatchChan::FromQueue(first) : client_.Watch(ctx, prefix_, 0, true);
  };
  auto kw = KeptWatch::Start(
      client_, Context::Background(), prefix_, true, [&](const Event& ev) { seen.Push(ev); }, opts);
  std::vector<std::pair<int, std::string>> got;
  int synced = 0;
  // One SYNCED ends each round's listing, so the second marks the sweep as done.
  while (synced < 2) {
    auto ev = seen.PopFor(std::chrono::seconds(5));
    ASSERT_TRUE(ev);
    if (ev->Type == Event::SYNCED) ++synced;
    got.emplace_back(ev->Type, ev->Key);
  }
  // The DELETE for "gone" comes from the kept watch, which misses the key in the second listing,
  // and it must arrive before that round's SYNCED.
  std::vector<std::pair<int, std::string>> want = {
      {Event::PUT, K("kept")}, {Event::PUT, K("gone")},    {Event::SYNCED, ""},
      {Event::PUT, K("kept")}, {Event::DELETE, K("gone")}, {Event::SYNCED, ""}};
  EXPECT_EQ(got, want);
  // Live changes keep flowing after the sweep.
  PutRev(K("new"), "n");
  auto live = seen.PopFor(std::chrono::seconds(5));
  ASSERT_TRUE(live);
  EXPECT_EQ(live->Key, K("new"));
  kw->Stop();
}

}  // namespace
}  // namespace taskweave::common::etcd3
