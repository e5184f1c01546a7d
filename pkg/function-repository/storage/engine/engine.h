// Engine: how the metadata store reaches etcd. Keys, prefixes and values are texts (the codecs
// of the typed tables make them); the engine knows nothing of record kinds. Reads of one key,
// counts, the first or last pair of a range, prepared range reads with a sort order and
// filters, writes and deletes of one key, and optimistic transactions (Transaction).
//
// One engine serves every request thread at once and holds no mutable state. A prepared
// statement, its stream and a transaction belong to the one thread that made them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/common/etcd3/context.h"
#include "pkg/common/etcd3/types.h"
#include "pkg/common/result/result.h"

namespace taskweave::function_repository::storage::engine {

using Context = common::etcd3::Context;
using common::etcd3::KeyValue;

// Sort of a prepared range read: Order 0 increasing, 1 decreasing; Target 0 the key, 1 the
// creation revision, 2 the modification revision. Other numbers fail at Execute.
using SortOrder = int;
using SortTarget = int;
inline constexpr SortOrder kSortAscend = 0;
inline constexpr SortOrder kSortDescend = 1;
inline constexpr SortTarget kSortByKey = 0;
inline constexpr SortTarget kSortByCreate = 1;
inline constexpr SortTarget kSortByMod = 2;

struct SortBy {
  SortOrder Order = kSortAscend;
  SortTarget Target = kSortByKey;
};

// The bounds of the engine's calls: each call outside a transaction gets Timeout from its
// caller's context, a transaction TransactionTimeout from its start (reads and commit share it).
// A transaction may hold at most MaxTransactionOperations guards and as many writes (etcd's
// --max-txn-ops, 128 unless the cluster sets another; 0: no bound): a larger one is refused
// before anything is sent.
struct Config {
  std::chrono::steady_clock::duration Timeout = std::chrono::seconds(40);
  std::chrono::steady_clock::duration TransactionTimeout = std::chrono::seconds(40);
  std::size_t MaxTransactionOperations = 128;
};

// The engine's own errors, recognised with the Is... calls below (not by their text alone).
const Error& ErrKeyNotFound();          // "key not found"
const Error& ErrTransactionFailed();    // "failed to execute a transaction"
const Error& ErrEndOfStream();          // "end of stream"
const Error& ErrTransactionTooLarge();  // "transaction exceeds the store's operation limit"
bool IsKeyNotFound(const Error& err);
bool IsTransactionFailed(const Error& err);
bool IsEndOfStream(const Error& err);
bool IsTransactionTooLarge(const Error& err);

// The pairs of a prefix read inside a transaction, in key order. The views stay valid while
// the transaction lives.
struct PrefixPairs {
  std::vector<std::string_view> keys;
  std::vector<std::string_view> values;
};

// An optimistic transaction: reads go to etcd at once and are recorded with the highest
// modification revision they saw; writes are buffered (one per distinct key text, a later one
// replacing an earlier one); Commit sends one etcd transaction that applies every write only if
// nothing read has changed since. Owned by one thread; no locks.
class Transaction {
 public:
  virtual ~Transaction() = default;
  // Ends the transaction's context: later reads and the commit fail with its error.
  virtual void Cancel() = 0;
  // ErrTransactionFailed on a conflict; the client's error when etcd fails.
  virtual Status Commit() = 0;
  virtual void Del(std::string_view key) = 0;
  virtual void DelPrefix(std::string_view prefix) = 0;
  // A buffered write of this key answers first, then an earlier read; ErrKeyNotFound when
  // absent.
  virtual Result<std::string> Get(std::string_view key) = 0;
  // What etcd holds under the prefix (buffered writes are not consulted).
  virtual Result<PrefixPairs> GetPrefix(std::string_view prefix) = 0;
  virtual void Put(std::string_view key, std::string_view value) = 0;
};

template <class Item>
class PrepareStmt;

// A stream over the items a statement kept, in read order.
template <class Item>
class Stream {
 public:
  explicit Stream(std::vector<Item> items) : vs_(std::move(items)) {}
  // The next item; ErrEndOfStream after the last one, and on every call after that.
  Result<Item> Next() {
    if (pos_ >= vs_.size()) return Fail(ErrEndOfStream());
    return std::move(vs_[pos_++]);
  }

 private:
  std::vector<Item> vs_;
  std::size_t pos_ = 0;
};

class Engine {
 public:
  virtual ~Engine() = default;

  virtual std::unique_ptr<Transaction> BeginTx(const Context& ctx) = 0;
  virtual Status Close() = 0;
  // Number of keys under prefix (0 for an empty range).
  virtual Result<std::int64_t> Count(const Context& ctx, std::string_view prefix) = 0;
  // Deletes exactly this key (never a range).
  virtual Status Delete(const Context& ctx, std::string_view key) = 0;
  // The pair with the smallest key under prefix; ErrKeyNotFound for an empty range.
  virtual Result<KeyValue> FirstInRange(const Context& ctx, std::string_view prefix) = 0;
  virtual Result<std::string> Get(const Context& ctx, std::string_view key) = 0;
  virtual Result<KeyValue> LastInRange(const Context& ctx, std::string_view prefix) = 0;
  virtual Status Put(const Context& ctx, std::string_view key, std::string_view value) = 0;

  // A range read of every key under prefix, sorted as `by` says, each pair turned into an item
  // by decode. `by` is checked here but a bad one is reported by Execute.
  template <class Item>
  PrepareStmt<Item> PrepareStream(
      const Context& ctx, std::string prefix,
      std::function<Result<Item>(std::string_view key, std::string_view value)> decode, SortBy by);

  // The read a statement makes: every pair under prefix, sorted by a checked SortBy, under the
  // engine's call bound from ctx.
  virtual Result<std::vector<KeyValue>> ReadRange(const Context& ctx, std::string_view prefix,
                                                  SortBy by) = 0;
};

// The error of a SortBy that names no order or target; none for a valid one.
Status CheckSort(SortBy by);

// A prepared range read. Filters accumulate; an item is kept when every filter, asked in the
// order added, accepts it (the first refusal ends the test). Each Execute reads etcd afresh.
template <class Item>
class PrepareStmt {
 public:
  using DecodeHandleFunc =
      std::function<Result<Item>(std::string_view key, std::string_view value)>;
  using FilterFunc = std::function<bool(const Item&)>;

  PrepareStmt(Engine* eng, Context ctx, std::string prefix, DecodeHandleFunc decode, SortBy by)
      : eng_(eng),
        ctx_(std::move(ctx)),
        prefix_(std::move(prefix)),
        decode_(std::move(decode)),
        by_(by),
        sortError_(CheckSort(by)) {}

  PrepareStmt& Filter(FilterFunc f) {
    filters_.push_back(std::move(f));
    return *this;
  }

  // The kept items; the sort error, the read's error or the first decoding error otherwise.
  Result<Stream<Item>> Execute() {
    if (!sortError_) return Fail(sortError_.error());
    auto pairs = eng_->ReadRange(ctx_, prefix_, by_);
    if (!pairs) return Fail(std::move(pairs.error()));
    std::vector<Item> kept;
    kept.reserve(pairs->size());
    for (const KeyValue& kv : *pairs) {
      auto item = decode_(kv.key, kv.value);
      if (!item) return Fail(std::move(item.error()));
      bool keep = true;
      for (const auto& f : filters_) {
        if (!f(*item)) {
          keep = false;
          break;
        }
      }
      if (keep) kept.push_back(std::move(*item));
    }
    return Stream<Item>(std::move(kept));
  }

 private:
  Engine* eng_;
  Context ctx_;
  std::string prefix_;
  DecodeHandleFunc decode_;
  SortBy by_;
  Status sortError_;
  std::vector<FilterFunc> filters_;
};

template <class Item>
PrepareStmt<Item> Engine::PrepareStream(
    const Context& ctx, std::string prefix,
    std::function<Result<Item>(std::string_view key, std::string_view value)> decode, SortBy by) {
  return PrepareStmt<Item>(this, ctx, std::move(prefix), std::move(decode), by);
}

}  // namespace taskweave::function_repository::storage::engine
