/*
 * Runs the etcd client against a live server obtained from the test support code. The fixture
 * gives each of its tests a connection and a key prefix, and the test body builds its keys from
 * that prefix. A second connection plays the rival writer where revisions matter, and lease tests
 * poll up to a deadline because expiry and renewal happen on other clocks and threads. The
 * connection tests at the end call NewEtcdWatcher directly, since there the way a connection
 * fails, or which authentication it picks, is the result under test.
 */
#include "pkg/common/etcd3/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "pkg/common/concurrency/one_shot.h"
#include "pkg/common/etcd3/lease_keeper.h"
#include "pkg/common/etcd3/test_util.h"
#include "test/support/etcd/etcd_server.h"

namespace taskweave::common::etcd3 {
namespace {

using testing::Call;
namespace support = taskweave::test::support::etcd;

class EtcdClientTest : public ::testing::Test {
 protected:
  // A failed assertion here skips the test body, but TearDown still runs. client_ is then an empty
  // handle whose calls fail, so the cleanup has no effect and its result is ignored.
  void SetUp() override {
    auto c = testing::Connect(support::SharedEtcd().Endpoint());
    ASSERT_TRUE(c) << c.error().Text();
    client_ = *c;
    prefix_ = support::TestPrefix();
  }
  void TearDown() override { (void)client_.Delete(Call(), prefix_, {WithPrefix()}); }

  std::string K(const std::string& name) const { return prefix_ + name; }

  EtcdClient client_;
  std::string prefix_;
};

TEST_F(EtcdClientTest, PutGetPrefixAndDelete) {
  // Written out of key order on purpose: the sorted lists expected below then show key order, not
  // insertion order.
  for (const char* k : {"c", "a", "b"}) {
    ASSERT_TRUE(client_.Put(Call(), K(k), std::string("v-") + k));
  }
  auto one = client_.GetResponse(Call(), K("a"));
  ASSERT_TRUE(one) << one.error().Text();
  ASSERT_EQ(one->kvs.size(), 1u);
  EXPECT_EQ(one->kvs[0].value, "v-a");
  EXPECT_GT(one->kvs[0].modRevision, 0);
  // A key written once has equal create and modify revisions, while the header carries the store's
  // revision at the time of the read. If c, a and b were written at 10, 11 and 12, key a shows 11
  // twice and the header shows 12.
  EXPECT_EQ(one->kvs[0].createRevision, one->kvs[0].modRevision);
  EXPECT_GE(one->header.revision, one->kvs[0].modRevision);

  auto values = client_.GetValues(Call(), prefix_, {WithPrefix()});
  ASSERT_TRUE(values);
  EXPECT_EQ(*values, (std::vector<std::string>{"v-a", "v-b", "v-c"}));
  auto keys = client_.GetKeys(Call(), prefix_, {WithPrefix()});
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, (std::vector<std::string>{K("a"), K("b"), K("c")}));

  // The options the callers use: count only, limit with "more", keys only, sort.
  auto count = client_.GetResponse(Call(), prefix_, {WithPrefix(), WithCountOnly()});
  ASSERT_TRUE(count);
  EXPECT_EQ(count->count, 3);
  EXPECT_TRUE(count->kvs.empty());
  auto limited = client_.GetResponse(Call(), prefix_, {WithPrefix(), WithLimit(2)});
  ASSERT_TRUE(limited);
  // The limit cuts the returned pairs but not the count: two pairs come back, "more" is set, and
  // count still reports all three matches.
  EXPECT_EQ(limited->kvs.size(), 2u);
  EXPECT_TRUE(limited->more);
  EXPECT_EQ(limited->count, 3);
  auto keysOnly = client_.GetResponse(Call(), prefix_, {WithPrefix(), WithKeysOnly()});
  ASSERT_TRUE(keysOnly);
  ASSERT_EQ(keysOnly->kvs.size(), 3u);
  EXPECT_EQ(keysOnly->kvs[0].value, "");
  // Sorting comes before the limit, so descending order with a limit of one yields the greatest
  // key under the prefix.
  auto last = client_.GetValues(
      Call(), prefix_,
      {WithPrefix(), WithSort(SortTarget::kKey, SortOrder::kDescend), WithLimit(1)});
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, std::vector<std::string>{"v-c"});
  // The range end is exclusive: from a up to c returns a and b.
  auto range = client_.GetValues(Call(), K("a"), {WithRange(K("c"))});
  ASSERT_TRUE(range);
  EXPECT_EQ(*range, (std::vector<std::string>{"v-a", "v-b"}));

  auto prev = client_.PutWithResponse(Call(), K("a"), "v-a2", {WithPrevKV()});
  ASSERT_TRUE(prev);
  ASSERT_TRUE(prev->hasPrevKv);
  EXPECT_EQ(prev->prevKv.value, "v-a");

  ASSERT_TRUE(client_.Delete(Call(), prefix_, {WithPrefix()}));
  auto none = client_.GetValues(Call(), prefix_, {WithPrefix()});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Reading an absent key is a success with an empty list, so callers must test for emptiness and
  // not for an error.
  auto noKeys = client_.GetKeys(Call(), K("missing"));
  ASSERT_TRUE(noKeys);
  EXPECT_TRUE(noKeys->empty());
}

TEST_F(EtcdClientTest, TxnPutCreatesOnlyWhenAbsent) {
  ASSERT_TRUE(client_.TxnPut(Call(), K("route"), "first"));
  auto dup = client_.TxnPut(Call(), K("route"), "second");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Text(), "duplicated key");
  // The refused create must leave the stored value as it was.
  EXPECT_EQ(*client_.GetValues(Call(), K("route")), std::vector<std::string>{"first"});

  // Only present existence counts: once deleted, the same key can be created again.
  ASSERT_TRUE(client_.Delete(Call(), K("route")));
  ASSERT_TRUE(client_.TxnPut(Call(), K("route"), "again"));
  EXPECT_EQ(*client_.GetValues(Call(), K("route")), std::vector<std::string>{"again"});
}

// The repository's optimistic writes: read a revision, write only if nobody wrote since.
TEST_F(EtcdClientTest, OptimisticTxnLosesToSecondWriter) {
  auto other = testing::Connect(support::SharedEtcd().Endpoint());
  ASSERT_TRUE(other);
  ASSERT_TRUE(client_.Put(Call(), K("fn"), "v1"));
  auto read = client_.GetResponse(Call(), K("fn"));
  ASSERT_TRUE(read);
  const int64_t seen = read->kvs.at(0).modRevision;

  // This write moves the key's modify revision past the one held in seen, so the equality compare
  // below no longer holds.
  ASSERT_TRUE(other->Put(Call(), K("fn"), "written-by-other"));

  TxnRequest txn;
  txn.compares = {Compare::ModRevision(K("fn"), Compare::Result::kEqual, seen)};
  txn.success = {Op::Put(K("fn"), "v2"), Op::Delete(K("stale"))};
  // The failure branch reads the key in the same transaction, which hands the loser the current
  // value and revision without another round trip.
  txn.failure = {Op::Get(K("fn"))};
  auto lost = client_.Txn(Call(), txn);
  // Losing the compare is not an error. The call succeeds with succeeded false, and the responses
  // belong to the branch that ran, here the single get.
  ASSERT_TRUE(lost) << lost.error().Text();
  EXPECT_FALSE(lost->succeeded);
  ASSERT_EQ(lost->responses.size(), 1u);
  EXPECT_EQ(lost->responses[0].get.kvs.at(0).value, "written-by-other");

  // Retry with the revision just read: wins.
  txn.compares[0].number = lost->responses[0].get.kvs.at(0).modRevision;
  auto won = client_.Txn(Call(), txn);
  ASSERT_TRUE(won);
  EXPECT_TRUE(won->succeeded);
  // One response per operation of the success branch, in order. The delete of a key that was not
  // there still counts, hence two.
  ASSERT_EQ(won->responses.size(), 2u);
  EXPECT_EQ(won->responses[0].type, Op::Type::kPut);
  EXPECT_EQ(*client_.GetValues(Call(), K("fn")), std::vector<std::string>{"v2"});
}

TEST_F(EtcdClientTest, RangeCompareGuardsAWholePrefix) {
  auto other = testing::Connect(support::SharedEtcd().Endpoint());
  ASSERT_TRUE(other);
  ASSERT_TRUE(client_.Put(Call(), K("set/a"), "1"));
  ASSERT_TRUE(client_.Put(Call(), K("set/b"), "1"));
  auto read = client_.GetResponse(Call(), K("set/"), {WithPrefix()});
  ASSERT_TRUE(read);
  // The revision of the whole store at the read, which is at least the modify revision of each
  // pair returned.
  int64_t rev = read->header.revision;

  // Captures rev by reference, so the second call uses the revision of the second read. Less than
  // rev + 1 means at most rev: after a read at 20, a write to set/b at 21 fails 21 < 21, and a
  // fresh read at 21 lets 21 < 22 pass.
  auto guarded = [&] {
    TxnRequest txn;
    // Nothing under the prefix changed after the read.
    txn.compares = {Compare::ModRevision(K("set/"), Compare::Result::kLess, rev + 1).OverPrefix()};
    txn.success = {Op::Put(K("set/c"), "new"), Op::Delete(K("set/a"))};
    return client_.Txn(Call(), txn);
  };

  ASSERT_TRUE(other->Put(Call(), K("set/b"), "changed"));
  auto lost = guarded();
  ASSERT_TRUE(lost);
  EXPECT_FALSE(lost->succeeded);
  EXPECT_EQ(client_.GetValues(Call(), K("set/"), {WithPrefix()})->size(), 2u);

  read = client_.GetResponse(Call(), K("set/"), {WithPrefix()});
  rev = read->header.revision;
  auto won = guarded();
  ASSERT_TRUE(won);
  EXPECT_TRUE(won->succeeded);
  EXPECT_EQ(*client_.GetKeys(Call(), K("set/"), {WithPrefix()}),
            (std::vector<std::string>{K("set/b"), K("set/c")}));
}

TEST_F(EtcdClientTest, LeasedKeysGoWithTheirLease) {
  auto lease = client_.Grant(Call(), 1);
  ASSERT_TRUE(lease) << lease.error().Text();
  ASSERT_TRUE(client_.Put(Call(), K("expiring"), "x", {WithLease(lease->id)}));
  auto ttl = client_.KeepAliveOnce(Call(), lease->id);
  ASSERT_TRUE(ttl) << ttl.error().Text();
  // The server may grant a longer time than the one second asked for, so the check is a lower
  // bound.
  EXPECT_GE(*ttl, 1);
  auto stored = client_.GetResponse(Call(), K("expiring"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->kvs.at(0).lease, lease->id);

  // The key disappears once the lease expires (about a second; wait up to ten).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool gone = false;
  while (!gone && std::chrono::steady_clock::now() < deadline) {
    auto r = client_.GetResponse(Call(), K("expiring"), {WithCountOnly()});
    ASSERT_TRUE(r);
    gone = r->count == 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(gone);
  // An expired lease cannot be revived; the renewal must report failure instead of a time to live.
  auto expired = client_.KeepAliveOnce(Call(), lease->id);
  EXPECT_FALSE(expired);

  // Sixty seconds is far longer than this step takes, so the key's disappearance is due to the
  // revocation and not to expiry.
  auto revoked = client_.Grant(Call(), 60);
  ASSERT_TRUE(revoked);
  ASSERT_TRUE(client_.Put(Call(), K("revoked"), "x", {WithLease(revoked->id)}));
  ASSERT_TRUE(client_.Revoke(Call(), revoked->id));
  EXPECT_TRUE(client_.GetValues(Call(), K("revoked"))->empty());
  // Attaching a key to a lease that is gone is refused, and the server's own message reaches the
  // caller unchanged.
  auto unknown = client_.Put(Call(), K("bad-lease"), "x", {WithLease(revoked->id)});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "etcdserver: requested lease not found");
}

TEST_F(EtcdClientTest, LeaseKeeperHoldsALeasePastItsTimeToLive) {
  auto lease = client_.Grant(Call(), 1);
  ASSERT_TRUE(lease);
  ASSERT_TRUE(client_.Put(Call(), K("kept"), "x", {WithLease(lease->id)}));
  // Renewing every 300 ms gives about three attempts within a one-second lease, so one late
  // renewal need not lose it.
  auto keeper = LeaseKeeper::Start(client_, lease->id, std::chrono::milliseconds(300));
  // Past twice the time to live the key is still there.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  while (std::chrono::steady_clock::now() < until) {
    auto r = client_.GetResponse(Call(), K("kept"), {WithCountOnly()});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->count, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_TRUE(keeper->Alive());
  // A revoked lease ends the keeper's renewals.
  ASSERT_TRUE(client_.Revoke(Call(), lease->id));
  // The keeper learns of the revocation at a later renewal, not at once, so its state is polled
  // with a bound.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (keeper->Alive() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(keeper->Alive());
}

// The lost-lease handler runs on the keeper's own task; stopping or destroying the keeper there
// must neither join that task from itself nor touch the keeper afterwards.
TEST_F(EtcdClientTest, LeaseKeeperHandlerMayStopOrDestroyIt) {
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroy" : "stop");
    auto lease = client_.Grant(Call(), 60);
    ASSERT_TRUE(lease);
    std::unique_ptr<LeaseKeeper> keeper;
    concurrency::OneShot<bool> lost;
    std::mutex mu;
    // Held until Start has returned and keeper is assigned. With a 20 ms period the handler could
    // otherwise run first and use an empty pointer.
    std::unique_lock started(mu);
    keeper = LeaseKeeper::Start(client_, lease->id, std::chrono::milliseconds(20), [&] {
      std::lock_guard g(mu);  // keeper is assigned
      if (destroy) {
        keeper.reset();
      } else {
        keeper->Stop();
      }
      // In the destroy case the keeper is already gone here, yet lost is still reached through the
      // handler's captures, so destroying the keeper must leave the running handler intact.
      lost.Set(true);
    });
    started.unlock();
    ASSERT_TRUE(client_.Revoke(Call(), lease->id));
    ASSERT_TRUE(lost.WaitFor(std::chrono::seconds(5)));
    // The handler signals while still holding mu, so taking it here waits for the handler to let
    // go before the locals it refers to leave scope.
    std::lock_guard g(mu);
    if (!destroy) {
      EXPECT_FALSE(keeper->Alive());
      // A second stop, after the one made inside the handler, must also return normally.
      keeper->Stop();
    }
  }
}

TEST_F(EtcdClientTest, LeaseKeeperStartStopStress) {
  auto lease = client_.Grant(Call(), 60);
  ASSERT_TRUE(lease);
  for (int i = 0; i < 50; ++i) {
    auto keeper = LeaseKeeper::Start(client_, lease->id, std::chrono::milliseconds(1));
    // The two conditions together cover four cases every six rounds: 0 sleeps and stops, 1 does
    // neither, 2 only sleeps, 3 only stops. Without the sleep, the stop may come before the first
    // renewal.
    if (i % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (i % 3 == 0) keeper->Stop();  // else the destructor stops it
  }
  // Succeeds only while the lease exists, which shows that ending a keeper does not revoke its
  // lease.
  ASSERT_TRUE(client_.Revoke(Call(), lease->id));
}

TEST_F(EtcdClientTest, ContextEndsTheCallAndIsSpentByIt) {
  // The child context copies its parent's deadline, so this one is done from the start and Err()
  // supplies the text expected below.
  auto expired = CreateEtcdCtxInfo(Context::WithDeadline(
      Context::Background(), Context::Clock::now() - std::chrono::seconds(1)));
  auto r = client_.GetResponse(expired, K("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "context deadline exceeded");

  auto cancelled = Call();
  cancelled.Cancel();
  auto c = client_.Put(cancelled, K("x"), "v");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "context canceled");

  // A successful call spends its context too.
  auto once = Call();
  ASSERT_TRUE(client_.Put(once, K("x"), "v"));
  // No deadline has passed here; the call itself cancelled the context on its way out. Reusing it
  // therefore fails, and each call needs a fresh one.
  EXPECT_TRUE(once.Ctx.Done());
  EXPECT_FALSE(client_.Put(once, K("x"), "v"));
}

TEST_F(EtcdClientTest, ReadsPastTheDefaultMessageLimit) {
  // Each value stays under etcd's default request limit of 1.5 MiB, while five together exceed
  // gRPC's default receive limit of 4 MiB. The read passes only if the channel raises that limit.
  const std::string big(1 << 20, 'x');  // 1 MiB each, 5 MiB in one response
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client_.Put(Call(), K("big/" + std::to_string(i)), big));
  auto all = client_.GetResponse(Call(), K("big/"), {WithPrefix()});
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(all->kvs.size(), 5u);
}

TEST_F(EtcdClientTest, EndpointsComeFromTheMemberList) {
  // Compared as exact text, so after synchronisation the member's address must have the same form
  // as the configured endpoint.
  EXPECT_EQ(client_.Endpoints(), std::vector<std::string>{support::SharedEtcd().Endpoint()});
  auto members = client_.MemberList(Call());
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 1u);
  EXPECT_EQ((*members)[0].name, "t");
}

TEST(NewEtcdWatcherTest, RefusesWithoutEndpoints) {
  auto c = NewEtcdWatcher(EtcdConfig{});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "etcdclient: no available endpoints");
}

TEST(NewEtcdWatcherTest, DialIsBoundedByTheDialTimeout) {
  // One endpoint where nothing listens, one that accepts connections and never answers.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, which lets the kernel pick a free one; getsockname then reads back which
  // it chose.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // No accept call is needed: the kernel completes TCP handshakes from the backlog. A client thus
  // connects but gets no reply, which a bound on the TCP connect alone would miss.
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string silent = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  auto freePort = support::FreePort();
  ASSERT_TRUE(freePort);
  const std::string closed = "127.0.0.1:" + std::to_string(*freePort);

  for (const auto& ep : {silent, closed}) {
    EtcdConfig cfg;
    cfg.Servers = {ep};
    EtcdOptions opts;
    // Far below the 20-second default, so the three-second ceiling leaves room for a slow machine
    // and still shows that this setting was applied.
    opts.dialTimeout = std::chrono::milliseconds(300);
    const auto start = std::chrono::steady_clock::now();
    auto c = NewEtcdWatcher(cfg, opts);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(c) << ep;
    EXPECT_EQ(c.error().Text(), "context deadline exceeded");
    EXPECT_LT(took, std::chrono::seconds(3)) << ep;
  }
  ::close(fd);
}

TEST(NewEtcdWatcherTest, AuthenticationChoice) {
  // A user without a password (or the reverse) means no authentication: no decrypter needed.
  struct Case {
    std::string user, passwd;
  } cases[] = {{"u", ""}, {"", "p"}, {"", ""}};
  for (const auto& c : cases) {
    EtcdConfig cfg;
    cfg.Servers = {support::SharedEtcd().Endpoint()};
    cfg.User = c.user;
    cfg.Passwd = c.passwd;
    // No decrypter is supplied, so success with only a password set shows that it was not treated
    // as password authentication.
    auto client = NewEtcdWatcher(cfg, EtcdOptions{});
    ASSERT_TRUE(client) << c.user << "/" << c.passwd << ": " << client.error().Text();
    EXPECT_TRUE(client->GetResponse(Call(), "/anything"));
  }
  // A password that cannot be deciphered fails before any connection.
  EtcdConfig cfg;
  // The endpoint is a live server, so the failure must come from the decrypter, whose error text
  // is passed on as it is.
  cfg.Servers = {support::SharedEtcd().Endpoint()};
  cfg.User = "u";
  cfg.Passwd = "enciphered";
  EtcdOptions opts;
  opts.decryptPassword = [](std::string_view) -> Result<std::string> {
    return Fail("wrong cipher text");
  };
  auto bad = NewEtcdWatcher(cfg, opts);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "wrong cipher text");
}

}  // namespace
}  // namespace taskweave::common::etcd3
