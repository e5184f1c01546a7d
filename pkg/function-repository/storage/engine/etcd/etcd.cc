/*
 * Turns the engine's calls into etcd requests and implements the optimistic transaction. Outside a
 * transaction, a call makes its own context with the configured timeout, sends one request, ends
 * the context and only then looks at the reply. A transaction keeps what it read in rds_ and what
 * it will write in wrs_. Commit turns the first into compares and the second into operations, and
 * sends both as one etcd Txn. When a compare fails, the recorded reads are fetched again to log
 * what changed.
 */
#include "pkg/function-repository/storage/engine/etcd/etcd.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/logger/log.h"

namespace taskweave::function_repository::storage::engine::etcd {
namespace {

namespace etcd3 = common::etcd3;
using etcd3::Compare;
using etcd3::EtcdCtxInfo;

// Numbers other than the two named revisions fall back to the key. Reads made through PrepareStmt
// never depend on this, since Execute stops on a bad sort first, but a direct call of ReadRange
// does.
etcd3::SortTarget ToTarget(SortTarget t) {
  switch (t) {
    case kSortByCreate:
      return etcd3::SortTarget::kCreate;
    case kSortByMod:
      return etcd3::SortTarget::kMod;
    default:
      return etcd3::SortTarget::kKey;
  }
}

etcd3::SortOrder ToOrder(SortOrder o) {
  return o == kSortDescend ? etcd3::SortOrder::kDescend : etcd3::SortOrder::kAscend;
}

class EtcdEngine : public Engine {
 public:
  EtcdEngine(etcd3::EtcdClient cli, Config cfg) : cli_(std::move(cli)), cfg_(cfg) {}

  std::unique_ptr<engine::Transaction> BeginTx(const Context& ctx) override {
    // The time starts to run here and not at the first read, so whatever the caller does between
    // its reads and the commit is taken from the same allowance.
    return std::make_unique<Transaction>(cli_, Context::WithTimeout(ctx, cfg_.TransactionTimeout),
                                         cfg_.MaxTransactionOperations);
  }

  Status Close() override {
    // The client handle is shared with the rest of the module, which closes it.
    return Ok();
  }

  Result<std::int64_t> Count(const Context& ctx, std::string_view prefix) override {
    const EtcdCtxInfo call = Call(ctx);
    // With count-only, etcd sends the number of matching keys without the pairs, so counting a
    // large prefix stays cheap. The number comes from count, not from the size of kvs.
    auto resp = cli_.GetResponse(call, prefix, {etcd3::WithPrefix(), etcd3::WithCountOnly()});
    call.Cancel();
    if (!resp) return Fail(std::move(resp.error()));
    Log().Debugf("count prefix %s: %d", prefix, resp->count);
    return resp->count;
  }

  Status Delete(const Context& ctx, std::string_view key) override {
    const EtcdCtxInfo call = Call(ctx);
    auto st = cli_.Delete(call, key);
    call.Cancel();
    if (!st) Log().Debugf("failed to delete key %s", key);
    return st;
  }

  Result<KeyValue> FirstInRange(const Context& ctx, std::string_view prefix) override {
    return OneOfRange(ctx, prefix, etcd3::SortOrder::kAscend);
  }

  Result<std::string> Get(const Context& ctx, std::string_view key) override {
    const EtcdCtxInfo call = Call(ctx);
    auto resp = cli_.GetResponse(call, key);
    call.Cancel();
    if (!resp) return Fail(std::move(resp.error()));
    // A read without options names exactly one key, so the reply holds one pair or none. None is
    // not an error for etcd, so it is turned into ErrKeyNotFound here.
    if (resp->kvs.size() != 1) {
      Log().Debugf("get key %s: key not found", key);
      return Fail(ErrKeyNotFound());
    }
    Log().Debugf("get key %s: %s", key, resp->kvs[0].value);
    return std::move(resp->kvs[0].value);
  }

  Result<KeyValue> LastInRange(const Context& ctx, std::string_view prefix) override {
    return OneOfRange(ctx, prefix, etcd3::SortOrder::kDescend);
  }

  Status Put(const Context& ctx, std::string_view key, std::string_view value) override {
    const EtcdCtxInfo call = Call(ctx);
    auto st = cli_.Put(call, key, value);
    call.Cancel();
    if (!st) Log().Debugf("failed to put key %s, value %s", key, value);
    return st;
  }

  Result<std::vector<KeyValue>> ReadRange(const Context& ctx, std::string_view prefix,
                                          SortBy by) override {
    const EtcdCtxInfo call = Call(ctx);
    // The prefix is read in a single request without a limit, so the whole range is held in memory
    // before the first pair is decoded.
    auto resp = cli_.GetResponse(
        call, prefix,
        {etcd3::WithPrefix(), etcd3::WithSort(ToTarget(by.Target), ToOrder(by.Order))});
    call.Cancel();
    if (!resp) return Fail(std::move(resp.error()));
    Log().Debugf("stream prefix %s: %d pairs", prefix, resp->kvs.size());
    return std::move(resp->kvs);
  }

 private:
  static const common::logger::FormatLogger& Log() { return common::logger::GetLogger(); }

  EtcdCtxInfo Call(const Context& ctx) const {
    return EtcdCtxInfo{Context::WithTimeout(ctx, cfg_.Timeout)};
  }

  // etcd sorts before it applies the limit, so one pair is enough for either end of the range.
  // With keys a, b and c under the prefix, ascending order returns a and descending order returns
  // c.
  Result<KeyValue> OneOfRange(const Context& ctx, std::string_view prefix, etcd3::SortOrder order) {
    const EtcdCtxInfo call = Call(ctx);
    auto resp =
        cli_.GetResponse(call, prefix,
                         {etcd3::WithPrefix(), etcd3::WithSort(etcd3::SortTarget::kKey, order),
                          etcd3::WithLimit(1)});
    call.Cancel();
    if (!resp) return Fail(std::move(resp.error()));
    if (resp->kvs.empty()) {
      Log().Debugf("range of prefix %s: key not found", prefix);
      return Fail(ErrKeyNotFound());
    }
    Log().Debugf("range of prefix %s: key %s", prefix, resp->kvs[0].key);
    return std::move(resp->kvs[0]);
  }

  etcd3::EtcdClient cli_;
  Config cfg_;
};

// Gives 0 for an empty reply. Stored keys have revisions above 0, so 0 can stand for "nothing was
// there" in the guards that Commit builds.
std::int64_t HighestModRevision(const etcd3::RangeResponse& resp) {
  std::int64_t m = 0;
  for (const auto& kv : resp.kvs) m = std::max(m, kv.modRevision);
  return m;
}

bool UnderPrefix(std::string_view key, std::string_view prefix) {
  // substr stops at the end of a shorter key, so the key "p" tested against the prefix "p/"
  // compares "p" with "p/" and is not under it. A key equal to the prefix counts as under it.
  return key.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::unique_ptr<Engine> NewEngine(etcd3::EtcdClient cli, Config cfg) {
  return std::make_unique<EtcdEngine>(std::move(cli), cfg);
}

Transaction::Transaction(etcd3::EtcdClient cli, Context ctx, std::size_t maxOperations)
    : cli_(std::move(cli)), ctx_(std::move(ctx)), maxOperations_(maxOperations) {}

Transaction::~Transaction() = default;

// Made anew for each request. The methods cancel the returned info after their own request and go
// on using ctx_ for the next one, so only Cancel may end ctx_ itself.
EtcdCtxInfo Transaction::Call() const { return etcd3::CreateEtcdCtxInfo(ctx_); }

void Transaction::Cancel() { ctx_.Cancel(); }

void Transaction::Record(std::string_view text, etcd3::RangeResponse resp, bool withPrefix) {
  Reads r;
  // The revision must be taken before the next line moves the reply away.
  r.modRev = HighestModRevision(resp);
  r.resp = std::move(resp);
  r.withPrefix = withPrefix;
  rds_.insert_or_assign(std::string(text), std::move(r));
}

Result<std::string> Transaction::Get(std::string_view key) {
  const auto& log = common::logger::GetLogger();
  // Answers from the buffer return before anything is recorded, so such a key gets no guard at
  // commit. The buffer is searched by exact text, so a prefix delete does not hide the keys below
  // it.
  if (auto w = wrs_.find(key); w != wrs_.end()) {
    log.Debugf("transaction get key %s from its own writes", key);
    if (w->second.op == Op::kDelete) return Fail(ErrKeyNotFound());
    return w->second.value;
  }
  // A repeated read is answered from the record, absence included, so the caller sees the same
  // value throughout and the guard keeps the revision of the first read.
  if (auto r = rds_.find(key); r != rds_.end()) {
    log.Debugf("transaction get key %s from its reads", key);
    if (r->second.resp.kvs.size() != 1) return Fail(ErrKeyNotFound());
    return r->second.resp.kvs[0].value;
  }
  const EtcdCtxInfo call = Call();
  auto resp = cli_.GetResponse(call, key);
  call.Cancel();
  if (!resp) {
    log.Errorf("failed to get from etcd, error: %s", resp.error().Text());
    return Fail(std::move(resp.error()));
  }
  log.Debugf("transaction get key %s: %d records", key, resp->kvs.size());
  const bool one = resp->kvs.size() == 1;
  // Copied out first, because the reply is moved into the record on the next line.
  std::string value = one ? resp->kvs[0].value : std::string();
  // An absent key is recorded too, with revision 0. Without this, another writer could create the
  // key before the commit and go unnoticed.
  Record(key, std::move(*resp), false);
  if (!one) return Fail(ErrKeyNotFound());
  return value;
}

Result<PrefixPairs> Transaction::GetPrefix(std::string_view prefix) {
  const auto& log = common::logger::GetLogger();
  // A prefix read before is served from its record, so repeated reads agree with each other and
  // with the one guard sent for them.
  auto r = rds_.find(prefix);
  if (r == rds_.end()) {
    const EtcdCtxInfo call = Call();
    auto resp = cli_.GetResponse(call, prefix, {etcd3::WithPrefix()});
    call.Cancel();
    if (!resp) {
      log.Errorf("failed to get with prefix from etcd, error: %s", resp.error().Text());
      return Fail(std::move(resp.error()));
    }
    Record(prefix, std::move(*resp), true);
    r = rds_.find(prefix);
  }
  log.Debugf("transaction get prefix %s: %d records", prefix, r->second.resp.kvs.size());
  PrefixPairs out;
  out.keys.reserve(r->second.resp.kvs.size());
  out.values.reserve(r->second.resp.kvs.size());
  // The views point into the strings of the recorded reply. std::map does not move its entries
  // when others are added, so later reads leave these views valid. Changing rds_ to a container
  // that moves its elements would break them.
  for (const auto& kv : r->second.resp.kvs) {
    out.keys.emplace_back(kv.key);
    out.values.emplace_back(kv.value);
  }
  return out;
}

void Transaction::Put(std::string_view key, std::string_view value) {
  common::logger::GetLogger().Debugf("transaction put key %s, value %s", key, value);
  wrs_.insert_or_assign(std::string(key), Writes{std::string(value), Op::kPut, false});
}

void Transaction::Del(std::string_view key) {
  common::logger::GetLogger().Debugf("transaction delete key %s", key);
  wrs_.insert_or_assign(std::string(key), Writes{{}, Op::kDelete, false});
}

void Transaction::DelPrefix(std::string_view prefix) {
  common::logger::GetLogger().Debugf("transaction delete prefix %s", prefix);
  wrs_.insert_or_assign(std::string(prefix), Writes{{}, Op::kDelete, true});
}

// Works in four steps: a compare for each recorded read, an operation for each buffered write, the
// size check, then the request. No operations are given for the failure case, so etcd changes
// nothing when a compare does not hold. Neither map is cleared afterwards.
Status Transaction::Commit() {
  const auto& log = common::logger::GetLogger();
  etcd3::TxnRequest req;
  req.compares.reserve(rds_.size());
  for (const auto& [text, r] : rds_) {
    if (!r.withPrefix) {
      // etcd takes the modification revision of a missing key as 0, so this one form covers both
      // cases: a key read at 7 must still be at 7, and a key read as absent must still be absent.
      req.compares.push_back(Compare::ModRevision(text, Compare::Result::kEqual, r.modRev));
    } else if (r.modRev > 0) {
      // The compare must hold for each key in the range. If the highest revision read was 7, each
      // must be below 8: a key added or changed later has a larger revision and fails it, while a
      // deleted key is no longer there to be compared.
      req.compares.push_back(
          Compare::ModRevision(text, Compare::Result::kLess, r.modRev + 1).OverPrefix());
    } else {
      // No stored key has modification revision 0, so a single key under the prefix is enough to
      // fail this compare.
      req.compares.push_back(Compare::ModRevision(text, Compare::Result::kEqual, 0).OverPrefix());
    }
  }
  // Gathered before the operations are built, so each write can be tested against all of them. The
  // views point at keys of wrs_, which must not change until the loop below is done.
  std::vector<std::string_view> deletedPrefixes;
  for (const auto& [text, w] : wrs_) {
    if (w.op == Op::kDelete && w.withPrefix) deletedPrefixes.push_back(text);
  }
  req.success.reserve(wrs_.size());
  for (const auto& [text, w] : wrs_) {
    // The prefix deletes cover every key under them: a single delete there is dropped (fewer
    // operations under etcd's cap), and a put there is refused, as etcd would refuse it.
    const std::string_view* cover = nullptr;
    for (const auto& p : deletedPrefixes) {
      // The inequality keeps a prefix delete from counting as its own cover. Where prefixes are
      // nested, the last match is kept; it matters only for the error text, since one cover is
      // enough to decide.
      if (p != text && UnderPrefix(text, p)) cover = &p;
    }
    if (w.op == Op::kPut) {
      if (cover != nullptr) {
        const Error err(common::gofmt::Sprintf(
            "key %s is put under the prefix %s that the same transaction deletes", text, *cover));
        log.Errorf("failed to commit transaction, error: %s", err.Text());
        return Fail(err);
      }
      req.success.push_back(etcd3::Op::Put(text, w.value));
    } else if (w.withPrefix) {
      req.success.push_back(etcd3::Op::Delete(text, {etcd3::WithPrefix()}));
    } else if (cover == nullptr) {
      req.success.push_back(etcd3::Op::Delete(text));
    }
  }
  // Compares and operations are counted separately, as etcd does: with a limit of 128, 128 of each
  // pass, and 129 of either are refused. Deletes dropped above no longer count.
  if (maxOperations_ > 0 &&
      (req.compares.size() > maxOperations_ || req.success.size() > maxOperations_)) {
    log.Errorf("transaction of %d compares and %d operations exceeds the limit of %d operations",
               req.compares.size(), req.success.size(), maxOperations_);
    return Fail(ErrTransactionTooLarge());
  }
  const EtcdCtxInfo call = Call();
  auto resp = cli_.Txn(call, req);
  call.Cancel();
  if (!resp) {
    // etcd refuses a transaction of more operations than its --max-txn-ops (default 128).
    log.Errorf("failed to commit transaction of %d compares and %d operations, error: %s",
               req.compares.size(), req.success.size(), resp.error().Text());
    return Fail(std::move(resp.error()));
  }
  // A failed compare is a normal reply, not a client error. Only this path ends in
  // ErrTransactionFailed, which lets callers tell a conflict from a timeout or a refused request.
  if (resp->succeeded) {
    log.Debugf("transaction get revision, revision: %d", resp->header.revision);
    return Ok();
  }
  log.Errorf("transaction commit not succeeded");
  LogConflict();
  // The recorded reads and their revisions remain, so committing this object again would send the
  // same guards. A new attempt needs a new transaction that reads afresh.
  return Fail(ErrTransactionFailed());
}

// For each recorded read, the records that changed since, beside what was read.
void Transaction::LogConflict() const {
  const auto& log = common::logger::GetLogger();
  for (const auto& [text, r] : rds_) {
    // The rereads use what is left of the transaction's time. A failed one is logged and skipped,
    // and the caller gets the conflict error either way.
    const EtcdCtxInfo call = Call();
    if (r.withPrefix) {
      auto now = cli_.GetResponse(call, text, {etcd3::WithPrefix()});
      call.Cancel();
      if (!now) {
        log.Errorf("failed to reread data with prefix from etcd, error: %s", now.error().Text());
        continue;
      }
      for (const auto& kv : now->kvs) {
        // Keys at or below the highest revision read have not changed since. With a highest
        // revision of 7, a key at 5 is skipped and a key at 9 is logged.
        if (kv.modRevision <= r.modRev) continue;
        log.Errorf("reread etcd data by prefix, Key : %s", kv.key);
        log.Errorf("reread etcd data by prefix, Value: %s", kv.value);
        log.Errorf("reread etcd data by prefix, CreateRevision: %d, ModRevision: %d, Version: %d",
                   kv.createRevision, kv.modRevision, kv.version);
        // A key added since the read has no match here, so only its new state is logged.
        for (const auto& old : r.resp.kvs) {
          if (old.key != kv.key) continue;
          log.Errorf("get cached data by prefix, Key : %s", old.key);
          log.Errorf("get cached data by prefix, Value: %s", old.value);
          log.Errorf("get cached data by prefix, CreateRevision: %d, ModRevision: %d, Version: %d",
                     old.createRevision, old.modRevision, old.version);
        }
      }
    } else {
      auto now = cli_.GetResponse(call, text);
      call.Cancel();
      if (!now) {
        log.Errorf("invalid key, k: %s, error: %s", text, now.error().Text());
        continue;
      }
      // A key deleted since the read comes back without a pair, so it leaves no lines here
      // although it caused the conflict.
      if (now->kvs.size() != 1 || now->kvs[0].modRevision == r.modRev) continue;
      const auto& kv = now->kvs[0];
      log.Errorf("reread etcd data, Key : %s", kv.key);
      log.Errorf("reread etcd data, Value: %s", kv.value);
      log.Errorf("reread etcd data, CreateRevision: %d, ModRevision: %d, Version: %d",
                 kv.createRevision, kv.modRevision, kv.version);
      // False when the key was absent at the read and created later; there is then no earlier
      // state to show.
      if (r.resp.kvs.size() == 1) {
        const auto& old = r.resp.kvs[0];
        log.Errorf("get cached data, Key : %s", old.key);
        log.Errorf("get cached data, Value: %s", old.value);
        log.Errorf("get cached data, CreateRevision: %d, ModRevision: %d, Version: %d",
                   old.createRevision, old.modRevision, old.version);
      }
    }
  }
}

}  // namespace taskweave::function_repository::storage::engine::etcd
