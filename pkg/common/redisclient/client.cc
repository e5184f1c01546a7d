/*
 * Sends Redis commands through one of two clients behind the same interface: one bound to a single
 * node, one that routes by hash slot. Each formats a command once, runs it on a node connection
 * and repeats it after a pause when the failure or the server's answer allows that. The cluster
 * client also keeps a slot map, replaced as a whole when it is reloaded, while readers go on with
 * the snapshot they loaded. New completes the connection settings before it builds a client, and
 * returns the client only after a successful PING.
 */
#include <openssl/crypto.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <unordered_map>

#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/redisclient/command.h"
#include "pkg/common/redisclient/connection.h"
#include "pkg/common/redisclient/redisclient.h"
#include "pkg/common/utils/utils.h"

namespace taskweave::common::redisclient {
namespace {

namespace concurrency = taskweave::common::concurrency;
using internal::Command;
using internal::ConnSettings;
using internal::NodeConn;
using internal::Request;

constexpr int kSlots = 16384;
// Marks a slot without an owner. With one owner per slot, node indexes stay below 16384, so this
// value does not clash with one.
constexpr std::uint16_t kNoOwner = 0xffff;

bool StartsWith(std::string_view s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// Server answers that a retry after a pause may overcome.
bool RetryableReply(const Reply& r) {
  if (r.type != Reply::Type::kError) return false;
  // The space after each code makes the whole first word match, not just its beginning.
  return StartsWith(r.str, "LOADING ") || StartsWith(r.str, "READONLY ") ||
         StartsWith(r.str, "CLUSTERDOWN ") || StartsWith(r.str, "TRYAGAIN ") ||
         StartsWith(r.str, "MASTERDOWN ");
}

// Turns a top-level error or nil reply into a failure, so callers of Do see only real values as
// success. Nils inside an array are left as they are.
Result<Reply> ToResult(Result<Reply>&& r) {
  if (!r) return r;
  if (r->type == Reply::Type::kError) return Fail(std::move(r->str));
  if (r->type == Reply::Type::kNil) return Fail(std::string(kNilText));
  return r;
}

// Exponential back-off with jitter: a random pause in [min, min << attempt], at most max.
std::chrono::milliseconds Backoff(const redisClientOption& o, int attempt) {
  // One generator per thread, because the engine may not be shared between threads without a lock.
  thread_local std::minstd_rand rng(std::random_device{}());
  const long long min = o.minRetryBackoff.count();
  // With a minimum of 8 ms, attempt 3 gives a span of 8 << 3 = 64. The shift stops at 20 however
  // many attempts there are.
  long long span = min << std::min(attempt, 20);
  // A minimum of 0 gives a span of 0, which the modulus below could not divide by.
  if (span <= 0) return o.maxRetryBackoff;
  long long d = min + static_cast<long long>(rng() % static_cast<unsigned long long>(span));
  return std::chrono::milliseconds(std::min<long long>(d, o.maxRetryBackoff.count()));
}

// What the single and the cluster client share: the I/O thread, the connection settings,
// the retry rules and the closing.
class BaseClient : public Client {
 public:
  BaseClient(const redisClientOption& o, std::shared_ptr<const ConnSettings> settings)
      : options_(o), settings_(std::move(settings)) {}

 protected:
  // Waits out a retry's pause; false when the client closed meanwhile.
  bool Pause(int attempt) { return !closed_.WaitFor(Backoff(options_, attempt)); }
  std::shared_ptr<NodeConn> MakeNode(std::string addr) {
    return NodeConn::Create(loop_, std::move(addr), settings_);
  }

  internal::IoLoop loop_;  // first member: ends after every connection
  redisClientOption options_;
  std::shared_ptr<const ConnSettings> settings_;
  concurrency::StopSignal closed_;
};

class SingleClient final : public BaseClient {
 public:
  SingleClient(const redisClientOption& o, std::shared_ptr<const ConnSettings> settings)
      : BaseClient(o, std::move(settings)), node_(MakeNode(o.serverAddr)) {}
  // Closing happens here and not in the base destructor, which runs when node_ is already gone.
  ~SingleClient() override { Close(); }

  Result<Reply> Do(std::span<const std::string_view> args) override {
    if (closed_.Stopped()) return Fail(std::string(kClosedText));
    auto cmd = Command::Format(args);
    if (!cmd) return Fail(std::move(cmd).error());
    for (int attempt = 0;; ++attempt) {
      Request r = internal::Execute(*node_, cmd->bytes());
      const bool retry = r.result ? RetryableReply(*r.result) : r.retryable;
      // The tests run in this order so that no pause is spent when no retry follows. With
      // maxRetries 3 the command runs at most 4 times, and the last outcome is what the caller
      // gets.
      if (!retry || attempt >= options_.maxRetries || !Pause(attempt + 1)) {
        return ToResult(std::move(r.result));
      }
    }
  }

  void Close() override {
    if (!closed_.Stop()) return;
    node_->Close();
    loop_.Stop();
  }

 private:
  std::shared_ptr<NodeConn> node_;
};

// The owners of the slots, as one CLUSTER SLOTS answer told them. Immutable once published.
struct SlotMap {
  std::vector<std::shared_ptr<NodeConn>> nodes;
  // Each entry is an index into nodes, or kNoOwner.
  std::array<std::uint16_t, kSlots> owner;
};

struct Redirect {
  enum Kind { kNone, kMoved, kAsk } kind = kNone;
  std::string addr;
};

// "MOVED 3999 127.0.0.1:6381" / "ASK 3999 127.0.0.1:6381".
Redirect ParseRedirect(const Reply& r) {
  Redirect out;
  if (r.type != Reply::Type::kError) return out;
  std::string_view s = r.str;
  if (StartsWith(s, "MOVED ")) {
    out.kind = Redirect::kMoved;
  } else if (StartsWith(s, "ASK ")) {
    out.kind = Redirect::kAsk;
  } else {
    return out;
  }
  auto last = s.rfind(' ');
  // The address is what follows the last space: in the MOVED example above that space is at index
  // 10, so the address starts at 11. With nothing after it the reply counts as an ordinary error,
  // not a redirect.
  if (last == std::string_view::npos || last + 1 >= s.size()) return Redirect{};
  out.addr = std::string(s.substr(last + 1));
  return out;
}

// A host with a colon is an IPv6 address and needs brackets to keep the port apart: "::1" and 7000
// give "[::1]:7000".
std::string JoinHostPort(std::string_view host, long long port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out + ":" + std::to_string(port);
}

class ClusterClient final : public BaseClient {
 public:
  ClusterClient(const redisClientOption& o, std::shared_ptr<const ConnSettings> settings)
      : BaseClient(o, std::move(settings)), seeds_(ClusterSeeds(o.serverAddr)) {
    // An empty map is published first, so readers of map_ never meet a null pointer, even before
    // the first load.
    auto empty = std::make_shared<SlotMap>();
    empty->owner.fill(kNoOwner);
    map_.store(std::move(empty));
  }
  ~ClusterClient() override { Close(); }

  // Reads the slot map from the first node (known owners, then the seeds) that answers.
  Status LoadSlots() {
    // Read before waiting for the lock. If two callers both see 4 and the first one reloads, the
    // second finds 5 once it has the lock and returns without asking the cluster again.
    const std::uint64_t seen = generation_.load();
    std::lock_guard lock(reloadMu_);
    if (generation_.load() != seen) return Ok();  // another caller has just reloaded
    std::vector<std::string> candidates;
    // Maps are replaced only under reloadMu_, which is held here, so map_ keeps this one alive
    // during the loop.
    for (const auto& n : map_.load()->nodes) candidates.push_back(n->Addr());
    candidates.insert(candidates.end(), seeds_.begin(), seeds_.end());
    Error last("redis: cluster has no nodes");
    static constexpr std::string_view kClusterSlots[] = {"CLUSTER", "SLOTS"};
    auto cmd = Command::Format(kClusterSlots);
    if (!cmd) return Fail(cmd.error());
    for (const auto& addr : candidates) {
      if (closed_.Stopped()) return Fail(std::string(kClosedText));
      auto node = NodeFor(addr);
      Request r = internal::Execute(*node, cmd->bytes());
      auto reply = ToResult(std::move(r.result));
      if (!reply) {
        last = std::move(reply).error();
        continue;
      }
      auto map = ParseSlots(*reply, addr);
      if (!map) {
        last = std::move(map).error();
        continue;
      }
      // The map goes out before the generation is raised, so a caller that sees the new number
      // also finds the new map. If every candidate fails, the old map stays in use.
      map_.store(std::move(*map));
      generation_.fetch_add(1);
      return Ok();
    }
    return Fail(std::move(last));
  }

  Result<Reply> Do(std::span<const std::string_view> args) override {
    if (closed_.Stopped()) return Fail(std::string(kClosedText));
    auto cmd = Command::Format(args);
    if (!cmd) return Fail(std::move(cmd).error());
    const int slot = internal::CommandSlot(args);
    std::shared_ptr<NodeConn> node = PickNode(slot);
    bool asking = false;
    int redirects = 0;
    int retries = 0;
    for (;;) {
      if (!node) return Fail("redis: cluster has no nodes");
      Request r =
          asking ? ExecuteAsking(*node, cmd->bytes()) : internal::Execute(*node, cmd->bytes());
      asking = false;
      if (r.result) {
        Redirect to = ParseRedirect(*r.result);
        // Redirects have a limit of their own and cost no pause. Once it is reached, the MOVED or
        // ASK error goes to the caller, since neither is a retryable reply.
        if (to.kind != Redirect::kNone && redirects < options_.maxRedirects) {
          ++redirects;
          // The result may be ignored: the reply itself names the node to try next. ASK leaves the
          // map alone because it concerns this one request while a slot is being moved.
          if (to.kind == Redirect::kMoved) (void)LoadSlots();
          asking = to.kind == Redirect::kAsk;
          node = NodeFor(to.addr);
          continue;
        }
      }
      const bool retry = r.result ? RetryableReply(*r.result) : r.retryable;
      // Here retries is raised only when a pause really begins, and the raised value sets the
      // length of that pause.
      if (!retry || retries >= options_.maxRetries || !Pause(++retries)) {
        return ToResult(std::move(r.result));
      }
      // The node failed or the cluster is changing: look at the map again.
      (void)LoadSlots();
      node = PickNode(slot);
    }
  }

  void Close() override {
    if (!closed_.Stop()) return;
    {
      // The stop mark is set before this lock is taken. A node added earlier is closed by this
      // loop; one added later finds the mark in NodeFor and is closed there.
      std::lock_guard lock(nodesMu_);
      for (auto& [addr, node] : all_) node->Close();
    }
    loop_.Stop();
  }

 private:
  // ASKING and the command back to back on the node's connection.
  Request ExecuteAsking(NodeConn& node, std::string_view command) {
    // The RESP form of a one-element array whose string is 6 bytes long; the length must match the
    // word.
    static constexpr std::string_view kAsking = "*1\r\n$6\r\nASKING\r\n";
    internal::Call call(2);
    Request asking;
    asking.command = kAsking;
    asking.call = &call;
    Request r;
    r.command = command;
    r.call = &call;
    Request* both[] = {&asking, &r};
    // Submitted as one batch, because ASKING applies only to the next command on the same
    // connection; another command in between would use it up.
    node.Submit(both);
    // The requests and the call live on this stack frame, so it must not be left before both are
    // finished.
    call.Wait();
    r.call = nullptr;
    // When ASKING itself failed, its outcome is returned: the command's own answer would then not
    // be that of an accepted redirect.
    if (!asking.result) return asking;
    if (asking.result->type == Reply::Type::kError) return asking;
    return r;
  }

  std::shared_ptr<NodeConn> NodeFor(const std::string& addr) {
    std::lock_guard lock(nodesMu_);
    // The lookup adds an empty entry for a new address, filled in below, so an address has one
    // connection object however many maps name it.
    auto& node = all_[addr];
    if (!node) {
      node = MakeNode(addr);
      // Made while closing: refuse at once, as every other node does.
      if (closed_.Stopped()) node->Close();
    }
    return node;
  }

  std::shared_ptr<NodeConn> PickNode(int slot) {
    // The loaded pointer keeps this map and its nodes alive even if a reload replaces it
    // meanwhile.
    auto map = map_.load();
    if (slot >= 0 && map->owner[static_cast<std::size_t>(slot)] != kNoOwner) {
      return map->nodes[map->owner[static_cast<std::size_t>(slot)]];
    }
    // A negative or unowned slot goes to a random known node; a wrong guess is put right by the
    // redirect that comes back.
    if (!map->nodes.empty()) {
      thread_local std::minstd_rand rng(std::random_device{}());
      return map->nodes[rng() % map->nodes.size()];
    }
    // Before the first successful load there are no known nodes, so the first seed is used; the
    // null result makes Do fail.
    return seeds_.empty() ? nullptr : NodeFor(seeds_.front());
  }

  // CLUSTER SLOTS: [[start, end, [ip, port, id, ...], replicas...], ...]. An empty ip is the
  // node that answered.
  Result<std::shared_ptr<SlotMap>> ParseSlots(const Reply& reply, const std::string& asked) {
    if (reply.type != Reply::Type::kArray) return Fail("redis: bad CLUSTER SLOTS reply");
    std::string askedHost;
    std::string askedPort;
    (void)utils::SplitHostPort(asked, askedHost, askedPort);
    auto map = std::make_shared<SlotMap>();
    map->owner.fill(kNoOwner);
    std::unordered_map<std::string, std::uint16_t> index;
    for (const Reply& range : reply.elements) {
      // The shape is checked before any element is read. One bad range rejects the whole reply,
      // and LoadSlots goes on to the next candidate.
      if (range.type != Reply::Type::kArray || range.elements.size() < 3 ||
          range.elements[0].type != Reply::Type::kInteger ||
          range.elements[1].type != Reply::Type::kInteger ||
          range.elements[2].type != Reply::Type::kArray || range.elements[2].elements.size() < 2) {
        return Fail("redis: bad CLUSTER SLOTS reply");
      }
      const Reply& master = range.elements[2];
      std::string host = master.elements[0].str;
      if (host.empty() || host == "?") host = askedHost;
      const std::string addr = JoinHostPort(host, master.elements[1].integer);
      // A master that owns several ranges is stored once: ranges of A, B and A get the indexes 0,
      // 1 and 0.
      auto [it, added] = index.emplace(addr, static_cast<std::uint16_t>(map->nodes.size()));
      if (added) map->nodes.push_back(NodeFor(addr));
      const long long lo = std::max(0LL, range.elements[0].integer);
      // Clamped to the array: an end of 20000 becomes 16383, and a start beyond the end writes
      // nothing.
      const long long hi = std::min<long long>(kSlots - 1, range.elements[1].integer);
      for (long long s = lo; s <= hi; ++s) map->owner[static_cast<std::size_t>(s)] = it->second;
    }
    return map;
  }

  const std::vector<std::string> seeds_;
  std::mutex nodesMu_;  // guards all_; held only to find or add a node
  // Entries are not removed while the client lives.
  std::unordered_map<std::string, std::shared_ptr<NodeConn>> all_;
  std::atomic<std::shared_ptr<SlotMap>> map_;
  std::mutex reloadMu_;
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace

// Compares the whole text, so an error wrapped in further words is no longer recognised.
bool IsNil(const Error& err) { return err.Text() == kNilText; }

// A missing key arrives as the nil error, while a stored empty string is a success with "".
Result<std::string> Client::Get(std::string_view key) {
  auto r = Do({"GET", key});
  if (!r) return Fail(std::move(r).error());
  return std::move(r->str);
}

Status Client::Set(std::string_view key, std::string_view value, std::chrono::milliseconds ttl) {
  // A ttl of 0 or less sends no PX, so the key is stored without an expiry. The number's temporary
  // string lives until the end of this statement, which covers the call.
  Result<Reply> r = ttl.count() > 0 ? Do({"SET", key, value, "PX", std::to_string(ttl.count())})
                                    : Do({"SET", key, value});
  if (!r) return Fail(std::move(r).error());
  return Ok();
}

Result<long long> Client::Del(std::initializer_list<std::string_view> keys) {
  std::vector<std::string_view> args;
  args.reserve(keys.size() + 1);
  args.push_back("DEL");
  args.insert(args.end(), keys.begin(), keys.end());
  auto r = Do(args);
  if (!r) return Fail(std::move(r).error());
  // The server's count of keys that existed and were removed, which may be less than the number
  // given.
  return r->integer;
}

Status Client::Ping() {
  auto r = Do({"PING"});
  if (!r) return Fail(std::move(r).error());
  return Ok();
}

Option SetEnableTLS(bool enable) {
  return [enable](redisClientOption& o) { o.enableTLS = enable; };
}

// The paths are captured by value, so the option may outlive the arguments. New reads them only
// when TLS is enabled as well.
Option SetTLSFiles(std::string caFile, std::string certFile, std::string keyFile) {
  return [=](redisClientOption& o) {
    o.caFile = caFile;
    o.certFile = certFile;
    o.keyFile = keyFile;
  };
}

std::vector<std::string> ClusterSeeds(std::string_view serverAddr) {
  std::vector<std::string> out;
  for (auto part : utils::SplitView(serverAddr, ",")) out.emplace_back(part);
  return out;
}

Result<std::unique_ptr<Client>> New(std::string_view serverMode, std::string_view serverAddr,
                                    std::string_view password, const std::vector<Option>& options) {
  redisClientOption o;
  o.serverAddr = std::string(serverAddr);
  o.password = std::string(password);
  for (const auto& opt : options) {
    // An empty std::function would throw when called, so it is passed over.
    if (opt) opt(o);
  }
  auto settings = std::make_shared<ConnSettings>();
  settings->dialTimeout = o.dialTimeout;
  settings->readTimeout = o.readTimeout;
  settings->writeTimeout = o.writeTimeout;
  settings->idleTimeout = o.idleTimeout;
  // The settings keep the one copy; the option's is wiped.
  settings->password.Assign(o.password);
  // Overwritten before clear(), which only resets the length and may leave the bytes in memory.
  // The clients copy these options afterwards, so their copy holds no password.
  OPENSSL_cleanse(o.password.data(), o.password.size());
  o.password.clear();

  const bool single = serverMode == "single";
  if (!single && serverMode != "cluster") return Fail(std::string(kServerModeError));

  auto& log = logger::GetLogger();
  if (o.enableTLS) {
    tls::TLSConfig config =
        tls::NewTLSConfig({tls::WithRootCAs({o.caFile}), tls::WithCerts(o.certFile, o.keyFile)});
    auto ctx = internal::NewTlsContext(config);
    if (!ctx) {
      log.Errorf("dialing server error: %s", ctx.error());
      return Fail(std::move(ctx).error());
    }
    settings->tls = std::move(*ctx);
  }

  std::unique_ptr<Client> client;
  Status ready = Ok();
  if (single) {
    client = std::make_unique<SingleClient>(o, settings);
  } else {
    auto cluster = std::make_unique<ClusterClient>(o, settings);
    // The map is loaded before the PING, so that the PING already goes to a node the cluster
    // named. If loading fails the PING is skipped and the loading error is reported.
    ready = cluster->LoadSlots();
    client = std::move(cluster);
  }
  if (ready) ready = client->Ping();
  if (!ready) {
    log.Errorf("dialing server error: %s", ready.error());
    // Leaving here destroys the client, whose destructor closes the connections and stops the
    // loop.
    return Fail(std::move(ready).error());
  }
  return client;
}

}  // namespace taskweave::common::redisclient
