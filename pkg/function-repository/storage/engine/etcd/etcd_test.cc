/*
 * Runs the engine and its transactions against a real etcd server. The fixture puts each test's
 * keys under a prefix and removes them afterwards. It also writes and reads through the client
 * directly, which lets it act as a second writer and check stored results without the engine. The
 * tests cover reads and sorted streams, the commit guards, buffered writes, prefix deletes, the
 * conflict log and the time limits.
 */
#include "pkg/function-repository/storage/engine/etcd/etcd.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "test/support/etcd/etcd_server.h"
#include "test/support/logging/log_capture.h"
#include "test/support/repostore/repostore.h"

namespace taskweave::function_repository::storage::engine::etcd {
namespace {

namespace repostore = test::support::repostore;
namespace etcd3 = common::etcd3;
using repostore::Call;

// The members are public because the case tables in CommitGuards reach them through a plain
// EtcdEngineTest reference, which protected access would not allow from the classes that TEST_F
// derives.
class EtcdEngineTest : public ::testing::Test {
 public:
  void SetUp() override {
    cli_ = repostore::SharedClient();
    prefix_ = test::support::etcd::TestPrefix();
  }
  // The result is dropped on purpose: a failed clean-up does not fail the test.
  void TearDown() override { (void)cli_.Delete(Call(), prefix_, {etcd3::WithPrefix()}); }

  std::string K(const std::string& name) const { return prefix_ + name; }
  void Put(const std::string& name, const std::string& value) {
    ASSERT_TRUE(cli_.Put(Call(), K(name), value));
  }
  // Gives nothing both for a missing key and for a failed read, so an expectation of absence
  // relies on etcd answering.
  std::optional<std::string> Read(const std::string& name) {
    auto r = cli_.GetResponse(Call(), K(name));
    if (!r || r->kvs.empty()) return std::nullopt;
    return r->kvs[0].value;
  }
  // Collects the items in stream order. The loop ends on the first error from Next, and the only
  // one a Stream returns is the end of the stream.
  std::vector<std::string> Keys(PrepareStmt<std::string>& stmt) {
    std::vector<std::string> out;
    auto s = stmt.Execute();
    EXPECT_TRUE(s) << s.error().Text();
    if (!s) return out;
    for (auto item = s->Next(); item; item = s->Next()) out.push_back(*item);
    return out;
  }
  PrepareStmt<std::string> Stream(Engine& eng, SortBy by) {
    return eng.PrepareStream<std::string>(
        Context::Background(), prefix_,
        [this](std::string_view key, std::string_view) -> Result<std::string> {
          // Cuts off the test's prefix, so that expected lists can use short names such as "a".
          // The value plays no part.
          return std::string(key.substr(prefix_.size()));
        },
        by);
  }

  etcd3::EtcdClient cli_;
  std::string prefix_;
};

TEST_F(EtcdEngineTest, ReadsCountsRangesAndSortedStreams) {
  auto eng = NewEngine(cli_);
  const Context bg = Context::Background();
  // Created b, c, a; b changed last: key order a b c, creation b c a, modification c a b.
  Put("b", "1");
  Put("c", "1");
  Put("a", "1");
  Put("b", "2");

  EXPECT_EQ(*eng->Count(bg, prefix_), 3);
  // An empty range counts as 0, while the single-pair reads below report it as key not found.
  EXPECT_EQ(*eng->Count(bg, K("none/")), 0);
  EXPECT_EQ(*eng->Get(bg, K("b")), "2");
  EXPECT_TRUE(IsKeyNotFound(eng->Get(bg, K("x")).error()));
  EXPECT_EQ(eng->FirstInRange(bg, prefix_)->key, K("a"));
  EXPECT_EQ(eng->LastInRange(bg, prefix_)->key, K("c"));
  EXPECT_TRUE(IsKeyNotFound(eng->LastInRange(bg, K("none/")).error()));

  struct Case {
    SortBy by;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{kSortAscend, kSortByKey}, {"a", "b", "c"}},
      {{kSortDescend, kSortByKey}, {"c", "b", "a"}},
      {{kSortAscend, kSortByCreate}, {"b", "c", "a"}},
      {{kSortDescend, kSortByCreate}, {"a", "c", "b"}},
      {{kSortAscend, kSortByMod}, {"c", "a", "b"}},
      {{kSortDescend, kSortByMod}, {"b", "a", "c"}},
  };
  for (const auto& c : cases) {
    // A new statement for each case, since the sort is fixed when the statement is made.
    auto stmt = Stream(*eng, c.by);
    EXPECT_EQ(Keys(stmt), c.want) << c.by.Order << "/" << c.by.Target;
  }

  // Filters run in order; the first refusal ends the test of an item.
  std::vector<std::string> asked;
  // The default sort is by key, ascending, which fixes the order in which the filters below see
  // the items.
  auto stmt = Stream(*eng, {});
  stmt.Filter([&](const std::string& k) {
        asked.push_back("1" + k);
        return k != "a";
      })
      .Filter([&](const std::string& k) {
        asked.push_back("2" + k);
        return true;
      });
  EXPECT_EQ(Keys(stmt), (std::vector<std::string>{"b", "c"}));
  // There is no "2a": the first filter refused a, so the second was not asked about it. The items
  // b and c went through both.
  EXPECT_EQ(asked, (std::vector<std::string>{"1a", "1b", "2b", "1c", "2c"}));
  // Each Execute reads afresh.
  Put("d", "1");
  asked.clear();
  // The same statement runs again with its filters still in place, so a stays out and the newly
  // stored d appears.
  EXPECT_EQ(Keys(stmt), (std::vector<std::string>{"b", "c", "d"}));

  auto none = Stream(*eng, {});
  none.Filter([](const std::string&) { return false; });
  auto empty = none.Execute();
  ASSERT_TRUE(empty);
  // Asked twice to show that a finished stream keeps reporting its end.
  EXPECT_TRUE(IsEndOfStream(empty->Next().error()));
  EXPECT_TRUE(IsEndOfStream(empty->Next().error()));

  // A bad sort is reported by Execute, not when the statement is made.
  for (const auto& [by, text] : {std::pair{SortBy{2, 0}, "invalid sort order: 2"},
                                 std::pair{SortBy{0, 3}, "invalid sort target: 3"}}) {
    auto bad = Stream(*eng, by);
    auto res = bad.Execute();
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Text(), text);
  }

  // A decoder failure ends the read.
  auto failing = eng->PrepareStream<int>(
      bg, prefix_,
      [](std::string_view, std::string_view) -> Result<int> { return Fail("bad pair"); }, {});
  // The error text of the decoder reaches the caller unchanged, and no partial stream is returned.
  EXPECT_EQ(failing.Execute().error().Text(), "bad pair");

  // Delete takes exactly the key, never a range.
  Put("d/x", "1");
  // The key d/x begins with the text of d, so a delete that worked on a prefix would have removed
  // it as well.
  ASSERT_TRUE(eng->Delete(bg, K("d")));
  EXPECT_FALSE(Read("d"));
  EXPECT_TRUE(Read("d/x"));
}

// Each case: records before, what the transaction reads, what a second writer does between the
// reads and the commit, and whether the commit then goes through.
TEST_F(EtcdEngineTest, CommitGuards) {
  auto eng = NewEngine(cli_);
  using Reads = std::function<void(engine::Transaction&, EtcdEngineTest&)>;
  using Writer = std::function<void(EtcdEngineTest&)>;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> before;
    Reads reads;
    Writer writer;
    bool commits;
  };
  // The results are ignored because some cases read an absent key, where Get returns an error. The
  // read is recorded all the same, and that is what the case needs.
  auto getKey = [](engine::Transaction& t, EtcdEngineTest& f) { (void)t.Get(f.K("k")); };
  auto getPrefix = [](engine::Transaction& t, EtcdEngineTest& f) { (void)t.GetPrefix(f.K("p/")); };
  // The guards look at revisions, not values, so rewriting a key with the same value is still a
  // conflict. A deletion is a conflict for a key read by itself, but not for a key seen through a
  // prefix read. Without reads there are no guards, and the commit goes through.
  const Case cases[] = {
      {"changed key", {{"k", "1"}}, getKey, [](auto& f) { f.Put("k", "2"); }, false},
      {"rewritten with the same value",
       {{"k", "1"}},
       getKey,
       [](auto& f) { f.Put("k", "1"); },
       false},
      {"created absent key", {}, getKey, [](auto& f) { f.Put("k", "1"); }, false},
      {"deleted key",
       {{"k", "1"}},
       getKey,
       [](auto& f) { ASSERT_TRUE(f.cli_.Delete(Call(), f.K("k"))); },
       false},
      {"added under prefix", {{"p/a", "1"}}, getPrefix, [](auto& f) { f.Put("p/b", "1"); }, false},
      {"changed under prefix",
       {{"p/a", "1"}, {"p/b", "1"}},
       getPrefix,
       [](auto& f) { f.Put("p/a", "2"); },
       false},
      {"added under empty prefix", {}, getPrefix, [](auto& f) { f.Put("p/a", "1"); }, false},
      {"deleted under prefix",
       {{"p/a", "1"}, {"p/b", "1"}},
       getPrefix,
       [](auto& f) { ASSERT_TRUE(f.cli_.Delete(Call(), f.K("p/a"))); },
       true},
      {"empty prefix kept empty", {}, getPrefix, [](auto& f) { f.Put("q/a", "1"); }, true},
      {"unchanged key", {{"k", "1"}}, getKey, [](auto& f) { f.Put("other", "1"); }, true},
      {"no reads", {{"k", "1"}}, [](auto&, auto&) {}, [](auto& f) { f.Put("k", "2"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one prefix, so what an earlier case left, "out" included, must go before the
    // next one starts.
    ASSERT_TRUE(cli_.Delete(Call(), prefix_, {etcd3::WithPrefix()}));
    for (const auto& [k, v] : c.before) Put(k, v);
    auto t = eng->BeginTx(Context::Background());
    // The order matters: the read fixes the revision, the second writer acts after it, and only
    // then comes the commit.
    c.reads(*t, *this);
    c.writer(*this);
    // This key is outside what the cases read, so its presence after the commit shows only whether
    // the writes were applied.
    t->Put(K("out"), "written");
    auto st = t->Commit();
    EXPECT_EQ(static_cast<bool>(st), c.commits);
    if (!st) {
      EXPECT_TRUE(IsTransactionFailed(st.error())) << st.error().Text();
    }
    // A refused commit must leave no trace of its writes.
    EXPECT_EQ(Read("out").has_value(), c.commits);
    t->Cancel();
  }
}

TEST_F(EtcdEngineTest, ReadsOwnWritesButNotInPrefixReads) {
  auto eng = NewEngine(cli_);
  Put("p/a", "old");
  auto t = eng->BeginTx(Context::Background());
  t->Put(K("p/a"), "mine");
  t->Put(K("p/new"), "mine");
  // The buffered value wins over "old", which etcd still holds.
  EXPECT_EQ(*t->Get(K("p/a")), "mine");
  // A prefix read shows what etcd holds, not the buffered writes.
  auto pairs = t->GetPrefix(K("p/"));
  ASSERT_TRUE(pairs);
  // p/new exists only in the buffer, so the prefix read returns p/a alone, with its stored value.
  ASSERT_EQ(pairs->keys.size(), 1u);
  EXPECT_EQ(pairs->values[0], "old");
  // Replaces the buffered put of the same key. Get now reports the key as absent, although nothing
  // has been sent to etcd.
  t->Del(K("p/a"));
  EXPECT_TRUE(IsKeyNotFound(t->Get(K("p/a")).error()));
  t->Cancel();

  // A key answered from the buffer is not guarded: a writer in between does not stop the
  // commit. A key read twice gives the first answer both times.
  auto own = eng->BeginTx(Context::Background());
  own->Put(K("k"), "mine");
  (void)own->Get(K("k"));
  // Written between the buffered read and the commit. Had Get gone to etcd and recorded the key,
  // the commit below would fail.
  Put("k", "theirs");
  ASSERT_TRUE(own->Commit());
  EXPECT_EQ(Read("k"), "mine");

  auto twice = eng->BeginTx(Context::Background());
  // The value "mine" was stored by the commit just above, and this read records its revision.
  EXPECT_EQ(*twice->Get(K("k")), "mine");
  Put("k", "changed");
  EXPECT_EQ(*twice->Get(K("k")), "mine");
  twice->Put(K("out"), "x");
  // The guard still carries the revision of the first read, and the write of "changed" moved the
  // key past it.
  EXPECT_TRUE(IsTransactionFailed(twice->Commit().error()));
}

TEST_F(EtcdEngineTest, PrefixDeletesCoverTheirKeys) {
  auto eng = NewEngine(cli_);
  Put("p/a", "1");
  Put("p/b", "1");
  auto t = eng->BeginTx(Context::Background());
  t->DelPrefix(K("p/"));
  // Also buffered under its own text, beside the prefix delete, so Commit meets both entries.
  t->Del(K("p/a"));  // covered: dropped from the operations
  // After a prefix delete a key under it still reads from etcd.
  EXPECT_EQ(*t->Get(K("p/b")), "1");
  ASSERT_TRUE(t->Commit());
  EXPECT_FALSE(Read("p/a"));
  EXPECT_FALSE(Read("p/b"));

  Put("p/a", "1");
  test::support::logging::LogCapture logs;
  auto bad = eng->BeginTx(Context::Background());
  bad->DelPrefix(K("p/"));
  bad->Put(K("p/c"), "new");
  // Commit refuses this pair of writes itself, before a request is sent.
  auto st = bad->Commit();
  ASSERT_FALSE(st);
  // The refusal is not a conflict, so callers that look for ErrTransactionFailed must not take it
  // for one.
  EXPECT_FALSE(IsTransactionFailed(st.error()));
  EXPECT_EQ(
      logs.Count("failed to commit transaction, error: key " + K("p/c") +
                 " is put under the prefix " + K("p/") + " that the same transaction deletes"),
      1);
  // The prefix delete was not applied either: a refused transaction changes nothing.
  EXPECT_TRUE(Read("p/a"));
}

// Makes several kinds of change at once after the reads: a changed key, a changed and a new key
// under the prefix, and a deleted one. It then checks which of them the conflict log names.
TEST_F(EtcdEngineTest, ConflictDiagnostics) {
  auto eng = NewEngine(cli_);
  Put("k", "1");
  Put("p/a", "1");
  Put("p/gone", "1");
  auto t = eng->BeginTx(Context::Background());
  (void)t->Get(K("k"));
  (void)t->GetPrefix(K("p/"));
  Put("k", "2");
  Put("p/a", "2");
  Put("p/b", "new");
  ASSERT_TRUE(cli_.Delete(Call(), K("p/gone")));
  t->Put(K("out"), "x");
  // Capturing starts just before the commit, so the counts below leave out lines logged by the
  // earlier reads and writes.
  test::support::logging::LogCapture logs;
  ASSERT_TRUE(IsTransactionFailed(t->Commit().error()));
  const std::string text = logs.Text();
  EXPECT_EQ(logs.Count("transaction commit not succeeded"), 1);
  EXPECT_EQ(logs.Count("reread etcd data, Key : " + K("k")), 1) << text;
  EXPECT_EQ(logs.Count("reread etcd data, Value: 2"), 1) << text;
  EXPECT_EQ(logs.Count("get cached data, Key : " + K("k")), 1) << text;
  EXPECT_EQ(logs.Count("get cached data, Value: 1"), 1) << text;
  EXPECT_EQ(logs.Count("reread etcd data by prefix, Key : " + K("p/a")), 1) << text;
  EXPECT_EQ(logs.Count("reread etcd data by prefix, Key : " + K("p/b")), 1) << text;
  EXPECT_EQ(logs.Count("get cached data by prefix, Key : " + K("p/a")), 1) << text;
  // p/b was created after the prefix was read, so there is no earlier state to log for it.
  EXPECT_EQ(logs.Count("get cached data by prefix, Key : " + K("p/b")), 0) << text;
  // The reread no longer returns the deleted key, so the log does not mention it.
  EXPECT_EQ(logs.Count("gone"), 0) << text;
  // One line for p/a and one for p/b, the two keys above the highest revision read.
  EXPECT_EQ(logs.Count("reread etcd data by prefix, CreateRevision: "), 2) << text;
  EXPECT_EQ(logs.Count("get cached data, CreateRevision: "), 1) << text;
}

TEST_F(EtcdEngineTest, BoundsEndCallsAndTransactions) {
  Config cfg;
  cfg.Timeout = std::chrono::milliseconds(200);
  cfg.TransactionTimeout = std::chrono::milliseconds(100);
  auto eng = NewEngine(cli_, cfg);
  Put("k", "1");

  auto t = eng->BeginTx(Context::Background());
  ASSERT_TRUE(t->Get(K("k")));
  // The transaction has 100 ms from BeginTx. The read fits into that, but after a pause of 150 ms
  // nothing is left for the commit.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  t->Put(K("out"), "x");
  auto st = t->Commit();
  ASSERT_FALSE(st);
  // Running out of time is reported as the client's error and not as a conflict.
  EXPECT_FALSE(IsTransactionFailed(st.error()));
  EXPECT_FALSE(Read("out"));

  // A cancelled transaction fails its reads and its commit.
  auto cancelled = eng->BeginTx(Context::Background());
  cancelled->Cancel();
  EXPECT_FALSE(cancelled->Get(K("k")));
  EXPECT_FALSE(cancelled->Commit());

  // etcd paused: every call ends at its bound.
  const pid_t pid = test::support::etcd::SharedEtcd().Pid();
  ASSERT_TRUE(test::support::etcd::SharedEtcd().Pause());
  // Wakes the server in a destructor, so it runs again however the test body ends. It also happens
  // before TearDown, which needs etcd to answer.
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{pid};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(eng->Get(Context::Background(), K("k")));
  EXPECT_FALSE(eng->Put(Context::Background(), K("k"), "2"));
  auto paused = eng->BeginTx(Context::Background());
  EXPECT_FALSE(paused->Get(K("k")));
  // The waits should add up to about 500 ms: 200 for Get, 200 for Put and 100 for the
  // transaction's read. The limit of 3 seconds leaves room for a slow machine and still catches a
  // call that ignores its bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

}  // namespace
}  // namespace taskweave::function_repository::storage::engine::etcd
