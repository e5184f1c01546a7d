/*
 * Runs the Redis client against real servers: single with a password, TLS with client
 * certificates, and a three-node cluster. The tests build clients through New, mostly by way of
 * MustNew, then compare replies and exact error texts. Servers from the rs::Shared functions serve
 * several tests, so keys carry a prefix of their test there, and a slot moved by one cluster test
 * stays moved for the next. Tests that pause or kill a server create their own.
 */
#include "pkg/common/redisclient/redisclient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "test/support/keys/keys.h"
#include "test/support/logging/log_capture.h"
#include "test/support/redis/redis_server.h"

namespace taskweave::common::redisclient {
namespace {

using namespace std::chrono_literals;
namespace twlog = taskweave::test::support::logging;
namespace keys = taskweave::test::support::keys;
namespace rs = taskweave::test::support::redis;

// SharedRedis demands this password; the servers the tests create themselves, the TLS ones and the
// cluster are used with an empty one.
constexpr std::string_view kPassword = "shared-test-password";

// Quick retries and short dials, so that failures show in milliseconds.
Option Fast() {
  // Leaves maxRetries at its default, so failing commands are still retried, only with waits of 1
  // to 5 ms.
  return [](redisClientOption& o) {
    o.dialTimeout = 1s;
    o.minRetryBackoff = 1ms;
    o.maxRetryBackoff = 5ms;
  };
}

// A failure is recorded but does not stop the test: the result is then null, so callers must
// ASSERT_TRUE it before use.
std::unique_ptr<Client> MustNew(std::string_view mode, std::string_view addr,
                                std::string_view password, std::vector<Option> options = {}) {
  // Callers' options set other fields than Fast does, so coming last overrides nothing of theirs.
  options.push_back(Fast());
  auto c = New(mode, addr, password, options);
  EXPECT_TRUE(c) << c.error().Text();
  return c ? std::move(*c) : nullptr;
}

// The placeholder equals no expected text, so an unexpected success fails the comparison instead
// of reading the error of a Result that holds a value.
std::string ErrorOf(const Result<std::unique_ptr<Client>>& r) {
  return r ? std::string("(no error)") : r.error().Text();
}

TEST(RedisSingleTest, CommandsWithPassword) {
  auto c = MustNew("single", rs::SharedRedis().Addr(), kPassword);
  ASSERT_TRUE(c);
  // The length is given because the literal holds a NUL: without it the string would end after
  // "va". The CR LF inside is also RESP's line end, so the reply must be read by its length.
  const std::string binary("va\0lue\r\n", 8);
  ASSERT_TRUE(c->Set("single:k", binary));
  EXPECT_EQ(c->Get("single:k").value(), binary);
  const std::string big(1 << 20, 'x');
  ASSERT_TRUE(c->Set("single:big", big));
  EXPECT_EQ(c->Get("single:big").value(), big);

  auto missing = c->Get("single:missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "redis: nil");
  EXPECT_TRUE(IsNil(missing.error()));

  // Only keys that existed are counted, hence 1 for two names.
  EXPECT_EQ(c->Del({"single:k", "single:missing"}).value(), 1);
  EXPECT_TRUE(c->Ping());

  // A nil inside an array stays an element of type kNil; only a nil as the whole reply becomes the
  // "redis: nil" error.
  auto mget = c->Do({"MGET", "single:big", "single:missing"});
  ASSERT_TRUE(mget);
  ASSERT_EQ(mget->elements.size(), 2u);
  EXPECT_EQ(mget->elements[0].type, Reply::Type::kString);
  EXPECT_EQ(mget->elements[1].type, Reply::Type::kNil);
  ASSERT_TRUE(c->Do({"LPUSH", "single:list", "a"}));
  auto wrong = c->Get("single:list");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(),
            "WRONGTYPE Operation against a key holding the wrong kind of value");
  ASSERT_TRUE(c->Set("single:ttl", "v", 50ms));
  // PTTL gives the milliseconds left, or a negative number when the key has no expiry or is gone,
  // so a positive value shows that the ttl was sent.
  EXPECT_GT(c->Do({"PTTL", "single:ttl"})->integer, 0);
  // Tests only that the command succeeded, not its count, since single:ttl may have expired by
  // now.
  EXPECT_TRUE(c->Del({"single:list", "single:big", "single:ttl"}));
}

TEST(RedisSingleTest, NewRefusals) {
  const std::string addr = rs::SharedRedis().Addr();
  struct Case {
    std::string mode;
    std::string addr;
    std::string password;
    std::string error;
    // Whether New logs the error: a bad mode is refused without a log line, a failed connection
    // attempt leaves exactly one.
    bool logged;
  } cases[] = {
      {"Single", addr, std::string(kPassword), "ServerMode is not single or cluster", false},
      {"", addr, std::string(kPassword), "ServerMode is not single or cluster", false},
      {"single", addr, "wrong", "WRONGPASS invalid username-password pair or user is disabled.",
       true},
      {"single", addr, "", "NOAUTH Authentication required.", true},
      {"single", "", "", "dial tcp: missing address", true},
      {"single", "127.0.0.1", "", "dial tcp: address 127.0.0.1: missing port in address", true},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so that the count below sees only this call's lines.
    twlog::LogCapture logs;
    auto r = New(c.mode, c.addr, c.password, {Fast()});
    EXPECT_EQ(ErrorOf(r), c.error) << c.mode;
    EXPECT_EQ(logs.Count("dialing server error: " + c.error), c.logged ? 1 : 0) << logs.Text();
  }
  // A port nobody listens on: the dial error after the retries.
  int port = rs::FreePort().value();
  const std::string closed = "127.0.0.1:" + std::to_string(port);
  auto r = New("single", closed, "", {Fast()});
  EXPECT_EQ(ErrorOf(r), "dial tcp " + closed + ": connect: connection refused");
}

TEST(RedisSingleTest, ConcurrentCallersShareOneConnection) {
  auto& server = rs::SharedRedis();
  auto c = MustNew("single", server.Addr(), kPassword);
  ASSERT_TRUE(c);
  std::atomic<int> wrong{0};
  {
    // The jthreads join at the end of this block, so the total is read after the last caller has
    // finished.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 16; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          // Keys hold the thread number, so no thread overwrites another's value, and the letter
          // differs by thread, which exposes a reply handed to the wrong caller. Lengths run from
          // 0 (i = 0) to 4995 (i = 135), then wrap: i = 136 gives 5032 % 5000 = 32.
          const std::string key = "conc:" + std::to_string(t) + ":" + std::to_string(i % 7);
          const std::string value(static_cast<std::size_t>(i * 37 % 5000),
                                  static_cast<char>('a' + t));
          if (!c->Set(key, value)) ++wrong;
          auto got = c->Get(key);
          if (!got || *got != value) ++wrong;
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
  // One client connection besides the one of this query.
  auto clients = server.Cli({"client", "list"}).value();
  // CLIENT LIST prints one line per connection. The exact count needs every earlier client of this
  // shared server to be gone.
  int lines = 0;
  for (char ch : clients) lines += ch == '\n';
  EXPECT_EQ(lines, 2) << clients;
}

TEST(RedisSingleTest, TimeoutsIdleAndClose) {
  auto server = rs::RedisServer::Create().value();
  auto c = MustNew("single", server->Addr(), "", {[](redisClientOption& o) {
                     o.readTimeout = 200ms;
                     // Without retries the time-out itself reaches the caller, not the outcome of
                     // a later attempt.
                     o.maxRetries = 0;
                     o.idleTimeout = 300ms;
                   }});
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Set("k", "v"));

  // A server that stops answering: the read time-out ends the connection.
  ASSERT_TRUE(server->Cli({"client", "pause", "10000", "all"}));
  auto start = std::chrono::steady_clock::now();
  auto stalled = c->Get("k");
  ASSERT_FALSE(stalled);
  EXPECT_NE(stalled.error().Text().find(": i/o timeout"), std::string::npos)
      << stalled.error().Text();
  EXPECT_TRUE(stalled.error().Text().starts_with("read tcp 127.0.0.1:")) << stalled.error().Text();
  // The bound is below the 10 s pause, so passing it means the 200 ms read time-out ended the wait
  // and not the server resuming.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  ASSERT_TRUE(server->Cli({"client", "unpause"}));
  EXPECT_EQ(c->Get("k").value(), "v");  // on a new connection

  // Idle connections are closed by the client.
  auto count = [&] {
    auto list = server->Cli({"client", "list"}).value();
    int n = 0;
    for (char ch : list) n += ch == '\n';
    return n - 1;  // without redis-cli's own
  };
  // Exactly one: the connection that timed out is gone and only the one of the last Get remains.
  // This has to run before the 300 ms idle limit passes.
  EXPECT_EQ(count(), 1);
  bool closed = false;
  // Polls for at least 10 s (500 waits of 20 ms) before giving up, and stops at the first count of
  // zero.
  for (int i = 0; i < 500 && !closed; ++i) {
    std::this_thread::sleep_for(20ms);
    closed = count() == 0;
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(c->Get("k").value(), "v");

  // Close fails what is pending and everything after.
  auto patient = MustNew("single", server->Addr(), "");
  // This client keeps the default 8 s read time-out, so Close, not a time-out, is what ends its
  // pending Get.
  ASSERT_TRUE(patient);
  ASSERT_TRUE(server->Cli({"client", "pause", "10000", "all"}));
  std::jthread waiter([&] {
    auto r = patient->Get("k");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "redis: client is closed");
  });
  // Gives the Get time to become pending. Should Close still come first, the Get fails with the
  // same text, so the test does not turn flaky.
  std::this_thread::sleep_for(50ms);
  patient->Close();
  waiter.join();
  EXPECT_EQ(patient->Ping().error().Text(), "redis: client is closed");
  ASSERT_TRUE(server->Cli({"client", "unpause"}));
}

TEST(RedisSingleTest, KilledServer) {
  auto server = rs::RedisServer::Create().value();
  auto c = MustNew("single", server->Addr(), "");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Set("k", "v"));
  server->Kill();
  auto down = c->Get("k");
  ASSERT_FALSE(down);
  // The caller sees the error of dialling again, not that of the connection that broke.
  EXPECT_EQ(down.error().Text(), "dial tcp " + server->Addr() + ": connect: connection refused");
  ASSERT_TRUE(server->Restart());
  auto back = c->Get("k");  // reconnected; the data went with the process
  // A nil is an answer from the server, so this failure still proves the reconnection.
  ASSERT_FALSE(back);
  EXPECT_TRUE(IsNil(back.error()));
  EXPECT_TRUE(c->Set("k", "v2"));
}

TEST(RedisSingleTest, StartStopStress) {
  auto& server = rs::SharedRedis();
  for (int round = 0; round < 20; ++round) {
    auto c = MustNew("single", server.Addr(), kPassword);
    ASSERT_TRUE(c);
    std::vector<std::jthread> users;
    for (int t = 0; t < 4; ++t) {
      // Close may strike at any point of this loop; its own error is the only failure accepted.
      users.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          auto st = c->Set("stress:" + std::to_string(t), "v");
          if (!st) {
            EXPECT_EQ(st.error().Text(), "redis: client is closed");
            return;
          }
        }
      });
    }
    // Even rounds let the users get going first; odd rounds close at once, possibly before any Set
    // was submitted. The users are declared after the client, so they are joined before it is
    // destroyed.
    if (round % 2 == 0) std::this_thread::sleep_for(1ms);
    c->Close();
  }
}

// --- TLS ------------------------------------------------------------------------------------

TEST(RedisTLSTest, Verification) {
  const auto& f = rs::SharedRedisTLSFiles();
  auto& server = rs::SharedTLSRedis();
  // Varies the CA alone and keeps the valid client pair, so a refusal comes from the CA.
  auto files = [&](const std::string& ca) { return SetTLSFiles(ca, f.clientCert, f.clientKey); };
  auto good = MustNew("single", server.TlsAddr(), "", {SetEnableTLS(true), files(f.caCert)});
  ASSERT_TRUE(good);
  ASSERT_TRUE(good->Set("tls:k", "v"));
  EXPECT_EQ(good->Get("tls:k").value(), "v");

  auto otherCA =
      New("single", server.TlsAddr(), "", {Fast(), SetEnableTLS(true), files(f.otherCaCert)});
  EXPECT_TRUE(ErrorOf(otherCA).starts_with("tls: failed to verify certificate: "))
      << ErrorOf(otherCA);

  // A CA file that gives nothing fails at once instead of trusting the system roots.
  auto noCA = New("single", server.TlsAddr(), "",
                  {Fast(), SetEnableTLS(true), files(f.dir + "/missing-ca.pem")});
  EXPECT_NE(ErrorOf(noCA).find("missing-ca.pem"), std::string::npos) << ErrorOf(noCA);

  // Without a client certificate the server refuses the handshake.
  auto noCert = New("single", server.TlsAddr(), "",
                    {Fast(), SetEnableTLS(true), SetTLSFiles(f.caCert, "", "")});
  EXPECT_FALSE(noCert);

  // Plain text to the TLS port gets nowhere.
  auto plain = New("single", server.TlsAddr(), "",
                   {Fast(), [](redisClientOption& o) { o.readTimeout = 300ms; }});
  // The short read time-out bounds the wait for a reply that may never come; the default is 8 s.
  EXPECT_FALSE(plain);
}

TEST(RedisTLSTest, ServerNameMustMatchTheDialledHost) {
  const auto& f = rs::SharedRedisTLSFiles();
  rs::RedisServerOptions o;
  o.tls = true;
  // The client trusts the same CA, so the chain verifies and only the name check can fail. The
  // host dialled is an IP address, hence the wording expected below.
  o.certFile = f.wrongNameCert;
  o.keyFile = f.wrongNameKey;
  o.caFile = f.caCert;
  auto server = rs::RedisServer::Create(o);
  ASSERT_TRUE(server) << server.error().Text();
  auto r = New("single", (*server)->TlsAddr(), "",
               {Fast(), SetEnableTLS(true), SetTLSFiles(f.caCert, f.clientCert, f.clientKey)});
  EXPECT_EQ(ErrorOf(r), "tls: failed to verify certificate: IP address mismatch");
}

// --- cluster --------------------------------------------------------------------------------

TEST(RedisClusterTest, KeysAcrossSlots) {
  auto& cluster = rs::SharedRedisCluster();
  std::printf("cluster start-up: %lld ms\n", static_cast<long long>(cluster.StartupTime().count()));
  // A trailing comma adds an empty seed, which does not matter while others answer.
  auto c = MustNew("cluster", cluster.Seeds() + ",", "");
  ASSERT_TRUE(c);
  std::set<int> owners;
  for (int i = 0; i < 60; ++i) {
    const std::string key = "across:" + std::to_string(i);
    ASSERT_TRUE(c->Set(key, "v" + std::to_string(i))) << key;
    // The slot is computed by the client's own function, its owner is looked up in the cluster;
    // all three nodes must turn up, or the keys would not exercise routing.
    owners.insert(cluster.NodeOfSlot(KeySlot(key)).value());
  }
  EXPECT_EQ(owners.size(), 3u);
  for (int i = 0; i < 60; ++i) {
    EXPECT_EQ(c->Get("across:" + std::to_string(i)).value(), "v" + std::to_string(i));
  }
  EXPECT_TRUE(c->Ping());
  // Hash tags keep keys together; keys of different slots cannot go in one command.
  ASSERT_TRUE(c->Set("{tag}a", "1"));
  // Only the text within the braces is hashed, so both keys share a slot and one DEL may name
  // them.
  ASSERT_TRUE(c->Set("{tag}b", "2"));
  EXPECT_EQ(c->Del({"{tag}a", "{tag}b"}).value(), 2);
  auto cross = c->Del({"across:1", "across:2"});
  ASSERT_FALSE(cross);
  EXPECT_EQ(cross.error().Text(), "CROSSSLOT Keys in request don't hash to the same slot");

  // Only an empty seed: nothing to ask.
  auto none = New("cluster", ",", "", {Fast()});
  // The lone comma splits into two empty seeds, neither of which can be dialled.
  EXPECT_EQ(ErrorOf(none), "dial tcp: missing address");
}

TEST(RedisClusterTest, MovedSlot) {
  auto& cluster = rs::SharedRedisCluster();
  auto c = MustNew("cluster", cluster.Seeds(), "");
  ASSERT_TRUE(c);
  const std::string key = "moved:key";
  ASSERT_TRUE(c->Set(key, "before"));
  const int slot = KeySlot(key);
  const int from = cluster.NodeOfSlot(slot).value();
  // The next of the three nodes, wrapping round: 2 gives 0.
  const int to = (from + 1) % 3;
  ASSERT_TRUE(cluster.MoveSlot(slot, to));
  // The client still holds the old map: MOVED, a reload, then the new owner.
  EXPECT_EQ(c->Get(key).value(), "before");
  ASSERT_TRUE(c->Set(key, "after"));
  // Asks the new owner directly, past the client, to show where the write landed. The newline is
  // added by redis-cli.
  EXPECT_EQ(cluster.Nodes()[static_cast<std::size_t>(to)]->Cli({"get", key}).value(), "after\n");
}

TEST(RedisClusterTest, AskDuringMigration) {
  auto& cluster = rs::SharedRedisCluster();
  auto c = MustNew("cluster", cluster.Seeds(), "");
  ASSERT_TRUE(c);
  // The shared tag puts both keys in one slot, so one can migrate while the other stays behind.
  ASSERT_TRUE(c->Set("{ask}moved", "m"));
  ASSERT_TRUE(c->Set("{ask}stays", "s"));
  const int slot = KeySlot("{ask}moved");
  const int from = cluster.NodeOfSlot(slot).value();
  const int to = (from + 1) % 3;
  ASSERT_TRUE(cluster.StartMigration(slot, to, {"{ask}moved"}));
  // The old owner answers ASK for the migrated key and serves the other itself.
  EXPECT_EQ(c->Get("{ask}moved").value(), "m");
  // ASK holds for a single command: the client must keep sending the slot's other keys to the old
  // owner.
  EXPECT_EQ(c->Get("{ask}stays").value(), "s");
  auto direct = cluster.Nodes()[static_cast<std::size_t>(from)]->Cli({"get", "{ask}moved"});
  EXPECT_TRUE(direct.value().starts_with("ASK ")) << *direct;
  ASSERT_TRUE(cluster.FinishMigration(slot, to));
  // The slot now belongs to the target, together with the key that had stayed, while the client
  // last knew the old owner.
  EXPECT_EQ(c->Get("{ask}stays").value(), "s");
  EXPECT_EQ(c->Del({"{ask}moved", "{ask}stays"}).value(), 2);
}

}  // namespace
}  // namespace taskweave::common::redisclient
