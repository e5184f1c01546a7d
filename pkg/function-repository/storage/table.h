// The typed table pattern: for a record kind K (its key record, its value record and its slot)
// the operations outside a transaction (Get, Count, FirstInRange, LastInRange, Stream with
// Filter, Execute and ExecuteWithPage, Put, Delete) and inside one (Get, GetRange, Put,
// Delete, DeleteRange), with the store's coded errors and the kind's log lines. Written once
// here; TW_REPO_KIND gives each kind its named types and operations (FunctionStatusGet,
// LayerCountIndexDeleteRange, ...) as thin entry points, and TW_REPO_KIND_DEFINE compiles the
// pattern once per kind in the kind's own .cc file.
//
// Errors: 122001 no record (no log line), 122002 engine or etcd failure, 122004 a stored key or
// value that does not decode, 122005 a value that does not encode; 4123 for pages out of range.
// The operations keep no state; a statement belongs to the thread that made it.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "pkg/common/gofmt/capture.h"
#include "pkg/common/logger/log.h"
#include "pkg/function-repository/errmsg/errmsg.h"
#include "pkg/function-repository/storage/codec/print.h"
#include "pkg/function-repository/storage/storage.h"

namespace taskweave::function_repository::storage {

using engine::SortBy;

// One decoded record of a range read.
template <class Kind>
struct Tuple {
  typename Kind::Key Key;
  typename Kind::Value Value;
};

// One page of a listing and the number of records the whole listing holds.
template <class Kind>
struct Page {
  // Empty when the page starts exactly at the end of the listing: with 20 records, page index 3 of
  // size 10 starts at offset 20 and succeeds with no tuples.
  std::vector<Tuple<Kind>> Tuples;
  // Counts the records left after the filters, before the page is cut, so it can be larger than
  // the size of Tuples.
  std::int64_t Total = 0;
};

// Page index 0 lists this many records, whatever the page size.
inline constexpr std::int64_t kDefaultPageSize = 1000;

namespace detail {

// Gives the formatter named fields for a sort order, so that %+v can print it. It borrows the
// SortBy, which has to outlive the log call; Execute builds the view as a temporary around its own
// by_.
struct SortView {
  const SortBy* by;
  void FormatFields(common::gofmt::Fields& f) const { f("Order", by->Order)("Target", by->Target); }
};

inline const common::logger::FormatLogger& Log() { return common::logger::GetLogger(); }
// Turns a coded message into the Error that Result and Status carry. Callers receive this coded
// error, while the text of the underlying engine or codec error goes to the log line written
// beside it.
inline Error Coded(const errmsg::ZdError& e) { return e.AsError(); }

}  // namespace detail

template <class Kind>
class Table;

// A prepared listing of kind K: prefix, sort and filters; Execute reads the range afresh.
template <class Kind>
class PrepareStmt {
 public:
  using Key = typename Kind::Key;
  using Value = typename Kind::Value;
  using FilterFunc = std::function<bool(const Key&, const Value&)>;

  // Reads nothing; it stores what Execute needs later. The context, prefix and sort are held by
  // value, but kv is held as a pointer, so the GeneratedKV must outlive the statement.
  PrepareStmt(const GeneratedKV* kv, engine::Context ctx, Key prefix, SortBy by)
      : kv_(kv), ctx_(std::move(ctx)), prefix_(std::move(prefix)), by_(by) {}

  // Appends a filter; a record is kept when every filter, asked in order, accepts it.
  PrepareStmt& Filter(FilterFunc f) {
    // Filters accumulate and stay with the statement, so a later Execute or ExecuteWithPage
    // applies them again. Returning the statement itself lets calls be chained.
    filters_.push_back(std::move(f));
    return *this;
  }

  // Every kept record in the engine's order; 122001 when none.
  Result<std::vector<Tuple<Kind>>> Execute() const;
  // One page: index 0 is the first 1000 records; otherwise pageSize records from
  // (pageIndex - 1) * pageSize on.
  Result<Page<Kind>> ExecuteWithPage(std::int64_t pageIndex, std::int64_t pageSize) const;

 private:
  // Borrowed, not owned; Execute dereferences it without a null check.
  const GeneratedKV* kv_;
  engine::Context ctx_;
  Key prefix_;
  SortBy by_;
  // Execute gives the engine lambdas that refer to these elements in place, so the vector must not
  // change while an Execute is running.
  std::vector<FilterFunc> filters_;
};

// Holds static functions only; engine, codecs and transaction come in through the first argument.
// The overloads of Get, Put and Delete are told apart by it: GeneratedKV goes straight to the
// engine, GeneratedTx goes through the transaction.
template <class Kind>
class Table {
 public:
  using Key = typename Kind::Key;
  using Value = typename Kind::Value;
  // Selects both the key codec and the value codec, in GeneratedKV as well as in GeneratedTx, so
  // one slot number has to mean the same kind in both.
  static constexpr int kSlot = Kind::kSlot;

  // The reference belongs to kv. Execute keeps the address of the result while its stream runs,
  // which relies on kv staying alive for that time.
  static const codec::ReflectCodec& Keys(const GeneratedKV& kv) { return kv.KeyCodec(kSlot); }
  static const codec::JsonCodec& Vals(const GeneratedKV& kv) { return kv.ValCodec(kSlot); }

  // Decodes one stored pair (key text, value text); logs with the given line start.
  static Result<Tuple<Kind>> DecodePair(const codec::ReflectCodec& keys,
                                        const codec::JsonCodec& vals, std::string_view key,
                                        std::string_view value, std::string_view logPrefix) {
    // Filled in two steps, key first, and returned only when both have decoded. A caller therefore
    // gets no half-filled tuple, and a bad key is reported without looking at the value.
    Tuple<Kind> t;
    if (auto st = keys.Decode(key, t.Key); !st) {
      detail::Log().Errorf("%sfailed to decode key of [%s]: %s", logPrefix, Kind::kName,
                           st.error().Text());
      return Fail(detail::Coded(errmsg::UnmarshalFailed()));
    }
    if (auto st = vals.Decode(value, t.Value); !st) {
      detail::Log().Errorf("%sfailed to decode value of [%s]: %s", logPrefix, Kind::kName,
                           st.error().Text());
      return Fail(detail::Coded(errmsg::UnmarshalFailed()));
    }
    return t;
  }

  static Result<Value> Get(const GeneratedKV& kv, const engine::Context& ctx, const Key& key) {
    const std::string k = Keys(kv).Encode(key);
    // The kind name and the operation run together in the log: for kind FunctionStatus the line
    // begins with FunctionStatusGet, the same name as the entry point generated by TW_REPO_KIND.
    detail::Log().Debugf("%sGet key: %+v", Kind::kName, codec::PrintKey(key));
    auto text = kv.Engine().Get(ctx, k);
    if (!text) {
      // A missing key is an ordinary answer, so it is tested before the error line is written. Any
      // other engine error is logged and becomes 122002.
      if (engine::IsKeyNotFound(text.error())) return Fail(detail::Coded(errmsg::KVNotExist()));
      detail::Log().Errorf("failed to get from [%s]: %s", Kind::kName, text.error().Text());
      return Fail(detail::Coded(errmsg::EtcdError()));
    }
    // The braces value-initialize the record, so a plain member that the decoder does not set
    // holds zero or its declared default rather than an indeterminate value.
    Value v{};
    if (auto st = Vals(kv).Decode(*text, v); !st) {
      detail::Log().Errorf("failed to decode value of [%s]: %s", Kind::kName, st.error().Text());
      return Fail(detail::Coded(errmsg::UnmarshalFailed()));
    }
    return v;
  }

  // Leaves the counting to the engine and decodes no record, so unreadable records do not make it
  // fail with 122004. A count of zero is passed on as a success, unlike Execute, which answers an
  // empty listing with 122001.
  static Result<std::int64_t> Count(const GeneratedKV& kv, const engine::Context& ctx,
                                    const Key& prefix) {
    const std::string p = Keys(kv).Encode(prefix);
    detail::Log().Debugf("%sCount prefix: %+v", Kind::kName, codec::PrintKey(prefix));
    auto n = kv.Engine().Count(ctx, p);
    if (!n) {
      detail::Log().Errorf("failed to count from [%s]: %s", Kind::kName, n.error().Text());
      return Fail(detail::Coded(errmsg::EtcdError()));
    }
    return *n;
  }

  static Result<Tuple<Kind>> FirstInRange(const GeneratedKV& kv, const engine::Context& ctx,
                                          const Key& prefix) {
    detail::Log().Debugf("%sFirstInRange prefix: %+v", Kind::kName, codec::PrintKey(prefix));
    // The engine's result, good or failed, goes straight to OneOfRange, which sorts out the errors
    // and decodes the pair. The word "first" serves only its log line.
    return OneOfRange(kv, kv.Engine().FirstInRange(ctx, Keys(kv).Encode(prefix)), "first");
  }

  static Result<Tuple<Kind>> LastInRange(const GeneratedKV& kv, const engine::Context& ctx,
                                         const Key& prefix) {
    detail::Log().Debugf("%sLastInRange prefix: %+v", Kind::kName, codec::PrintKey(prefix));
    // Same path as FirstInRange, with the engine choosing the other end of the range.
    return OneOfRange(kv, kv.Engine().LastInRange(ctx, Keys(kv).Encode(prefix)), "last");
  }

  // Only builds the statement; the engine is first asked when Execute or ExecuteWithPage is
  // called. The statement keeps the address of kv, so a temporary GeneratedKV must not be passed
  // here.
  static PrepareStmt<Kind> Stream(const GeneratedKV& kv, const engine::Context& ctx,
                                  const Key& prefix, SortBy by) {
    return PrepareStmt<Kind>(&kv, ctx, prefix, by);
  }

  static Status Put(const GeneratedKV& kv, const engine::Context& ctx, const Key& key,
                    const Value& value) {
    const std::string k = Keys(kv).Encode(key);
    // The value is encoded before the engine is called, so a value that does not encode leaves the
    // store untouched. Key encoding has no failure branch because Encode returns the key text
    // directly.
    auto text = Vals(kv).Encode(value);
    if (!text) {
      detail::Log().Errorf("failed to encode value of [%s]: %s", Kind::kName, text.error().Text());
      return Fail(detail::Coded(errmsg::MarshalFailed()));
    }
    detail::Log().Debugf("%sPut key: %+v, val: %+v", Kind::kName, codec::PrintKey(key),
                         codec::PrintValue(value));
    if (auto st = kv.Engine().Put(ctx, k, *text); !st) {
      detail::Log().Errorf("failed to put to [%s]: %s", Kind::kName, st.error().Text());
      return Fail(detail::Coded(errmsg::EtcdError()));
    }
    return Ok();
  }

  static Status Delete(const GeneratedKV& kv, const engine::Context& ctx, const Key& key) {
    const std::string k = Keys(kv).Encode(key);
    detail::Log().Debugf("%sDelete key: %+v", Kind::kName, codec::PrintKey(key));
    // There is no separate branch for a missing key: whatever the engine reports as an error is
    // logged and becomes 122002, and 122001 is not returned from here.
    if (auto st = kv.Engine().Delete(ctx, k); !st) {
      detail::Log().Errorf("failed to delete from [%s]: %s", Kind::kName, st.error().Text());
      return Fail(detail::Coded(errmsg::EtcdError()));
    }
    return Ok();
  }

  // Inside a transaction.

  static Result<Value> Get(GeneratedTx& tx, const Key& key) {
    // The codecs are taken from the transaction itself, so code running inside one needs no
    // GeneratedKV. Apart from that and the "transaction: " start of the log lines, the steps and
    // error codes match the Get outside a transaction.
    const std::string k = tx.KeyCodec(kSlot).Encode(key);
    detail::Log().Debugf("transaction: %sGet key: %+v", Kind::kName, codec::PrintKey(key));
    auto text = tx.T().Get(k);
    if (!text) {
      if (engine::IsKeyNotFound(text.error())) return Fail(detail::Coded(errmsg::KVNotExist()));
      detail::Log().Errorf("transaction: failed to get from [%s]: %s", Kind::kName,
                           text.error().Text());
      return Fail(detail::Coded(errmsg::EtcdError()));
    }
    Value v{};
    if (auto st = tx.ValCodec(kSlot).Decode(*text, v); !st) {
      detail::Log().Errorf("transaction: failed to decode value of [%s]: %s", Kind::kName,
                           st.error().Text());
      return Fail(detail::Coded(errmsg::UnmarshalFailed()));
    }
    return v;
  }

  // Every record under the prefix as etcd holds it (not the transaction's own writes), in key
  // order; an empty list when there is none.
  static Result<std::vector<Tuple<Kind>>> GetRange(GeneratedTx& tx, const Key& prefix) {
    const std::string p = tx.KeyCodec(kSlot).Encode(prefix);
    detail::Log().Debugf("transaction: %sGetRange prefix: %+v", Kind::kName,
                         codec::PrintKey(prefix));
    // The answer holds two parallel lists, keys and values, where entry i of one belongs to entry
    // i of the other. The loop below is bounded by the keys, so it relies on there being a value
    // for each of them.
    auto pairs = tx.T().GetPrefix(p);
    if (!pairs) {
      detail::Log().Errorf("transaction: failed to get range from [%s]: %s", Kind::kName,
                           pairs.error().Text());
      return Fail(detail::Coded(errmsg::EtcdError()));
    }
    std::vector<Tuple<Kind>> out;
    out.reserve(pairs->keys.size());
    for (std::size_t i = 0; i < pairs->keys.size(); ++i) {
      auto t = DecodePair(tx.KeyCodec(kSlot), tx.ValCodec(kSlot), pairs->keys[i], pairs->values[i],
                          "transaction: ");
      // One undecodable record fails the whole range, and the tuples gathered so far are dropped.
      // The error is passed on as it is because DecodePair has already logged and coded it.
      if (!t) return Fail(std::move(t.error()));
      out.push_back(std::move(*t));
    }
    return out;
  }

  // The value's encoding is the one failure reported here, and it is checked before the
  // transaction is touched. Ok means that the write was handed to the transaction, not that it has
  // been committed.
  static Status Put(GeneratedTx& tx, const Key& key, const Value& value) {
    const std::string k = tx.KeyCodec(kSlot).Encode(key);
    auto text = tx.ValCodec(kSlot).Encode(value);
    if (!text) {
      detail::Log().Errorf("transaction: failed to encode value of [%s]: %s", Kind::kName,
                           text.error().Text());
      return Fail(detail::Coded(errmsg::MarshalFailed()));
    }
    detail::Log().Debugf("transaction: %sPut key: %+v, val: %+v", Kind::kName, codec::PrintKey(key),
                         codec::PrintValue(value));
    tx.T().Put(k, *text);
    return Ok();
  }

  static Status Delete(GeneratedTx& tx, const Key& key) {
    const std::string k = tx.KeyCodec(kSlot).Encode(key);
    detail::Log().Debugf("transaction: %sDelete key: %+v", Kind::kName, codec::PrintKey(key));
    // Hands the deletion to the transaction without first looking whether the key exists, so a
    // missing record is not reported as 122001.
    tx.T().Del(k);
    return Ok();
  }

  // Passes the encoded prefix to the transaction in one call, without reading or decoding the
  // records under it. Ok does not tell how many there were, or whether there were any.
  static Status DeleteRange(GeneratedTx& tx, const Key& prefix) {
    const std::string p = tx.KeyCodec(kSlot).Encode(prefix);
    detail::Log().Debugf("transaction: %sDeleteRange prefix: %+v", Kind::kName,
                         codec::PrintKey(prefix));
    tx.T().DelPrefix(p);
    return Ok();
  }

 private:
  // Shared second half of FirstInRange and LastInRange. It takes the engine's result by value,
  // turns an empty range into 122001 without an error line, and otherwise decodes the single pair.
  static Result<Tuple<Kind>> OneOfRange(const GeneratedKV& kv, Result<engine::KeyValue> pair,
                                        std::string_view which) {
    if (!pair) {
      if (engine::IsKeyNotFound(pair.error())) return Fail(detail::Coded(errmsg::KVNotExist()));
      detail::Log().Errorf("failed to get %s in range from [%s]: %s", which, Kind::kName,
                           pair.error().Text());
      return Fail(detail::Coded(errmsg::EtcdError()));
    }
    return DecodePair(Keys(kv), Vals(kv), pair->key, pair->value, "");
  }
};

// Builds a new engine statement on each call, adds the decoder, sort and filters, then drains the
// stream into a vector. The members are not modified, so one statement can be executed repeatedly,
// and each run holds the whole kept listing in memory.
template <class Kind>
Result<std::vector<Tuple<Kind>>> PrepareStmt<Kind>::Execute() const {
  const GeneratedKV& kv = *kv_;
  const std::string p = Table<Kind>::Keys(kv).Encode(prefix_);
  detail::Log().Debugf("%sStream prefix: %+v, by: %+v", Kind::kName, codec::PrintKey(prefix_),
                       detail::SortView{&by_});
  // Taken as pointers so that the decoding lambda can copy them; the codecs themselves stay in kv.
  const codec::ReflectCodec* keys = &Table<Kind>::Keys(kv);
  const codec::JsonCodec* vals = &Table<Kind>::Vals(kv);
  // The lambda turns each raw pair into a typed tuple, which is the form the filters added below
  // expect. The sort order goes to the engine, and nothing is sorted again here.
  auto stmt = kv.Engine().template PrepareStream<Tuple<Kind>>(
      ctx_, p,
      [keys, vals](std::string_view key, std::string_view value) {
        return Table<Kind>::DecodePair(*keys, *vals, key, value, "");
      },
      by_);
  for (const auto& f : filters_) {
    // Capturing f by reference is sound although the loop variable ends with each round: f is
    // itself a reference to an element of filters_, and both the engine statement and its stream
    // are locals that end before filters_ does.
    stmt.Filter([&f](const Tuple<Kind>& t) { return f(t.Key, t.Value); });
  }
  auto stream = stmt.Execute();
  if (!stream) {
    detail::Log().Errorf("failed to execute stream of [%s]: %s", Kind::kName,
                         stream.error().Text());
    return Fail(detail::Coded(errmsg::EtcdError()));
  }
  std::vector<Tuple<Kind>> out;
  for (;;) {
    auto t = stream->Next();
    if (!t) {
      // The normal end arrives as an error value, so it has to be recognised before the failure
      // branch. Any other error discards the records gathered so far, and the caller never
      // receives a partial listing.
      if (engine::IsEndOfStream(t.error())) break;
      detail::Log().Errorf("failed to get next from stream [%s]: %s", Kind::kName,
                           t.error().Text());
      return Fail(detail::Coded(errmsg::EtcdError()));
    }
    out.push_back(std::move(*t));
  }
  // Also reached when records exist but the filters reject them all. ExecuteWithPage passes this
  // on, so paging through an empty listing gives 122001 rather than an empty page.
  if (out.empty()) return Fail(detail::Coded(errmsg::KVNotExist()));
  return out;
}

// Checks the page numbers first, then runs the full listing and cuts the page out in memory. This
// gives Total and filtered offsets from one read, but each page costs as much as the whole
// listing.
template <class Kind>
Result<Page<Kind>> PrepareStmt<Kind>::ExecuteWithPage(std::int64_t pageIndex,
                                                      std::int64_t pageSize) const {
  detail::Log().Debugf("%sExecuteWithPage pageIndex %v, pageSize %v", Kind::kName, pageIndex,
                       pageSize);
  // Negative numbers or an offset past the integer range: the page lies outside the listing.
  if (pageIndex < 0 || pageSize < 0) {
    return Fail(detail::Coded(errmsg::New(errmsg::kPageInfoError)));
  }
  // These two values stand for page index 0. There pageSize is not used, so zero is accepted,
  // though a negative one has already been refused.
  std::int64_t offset = 0;
  std::int64_t size = kDefaultPageSize;
  if (pageIndex != 0) {
    // Zero is refused only for numbered pages, where it would make every offset zero and every
    // page empty.
    if (pageSize == 0) return Fail(detail::Coded(errmsg::PageSizeZero()));
    size = pageSize;
    // Numbered pages count from 1: index 3 with size 10 gives offset 20. The builtin returns true
    // when the product does not fit in 64 bits, as with index 4611686018427387905 and size 2, and
    // so avoids undefined signed overflow.
    if (__builtin_mul_overflow(pageIndex - 1, pageSize, &offset)) {
      return Fail(detail::Coded(errmsg::New(errmsg::kPageInfoError)));
    }
  }
  auto all = Execute();
  // Execute has already logged and coded the error, so it goes to the caller unchanged.
  if (!all) return Fail(std::move(all.error()));
  const auto total = static_cast<std::int64_t>(all->size());
  // An offset equal to the total passes and yields an empty page; only a start beyond it is an
  // error. With 20 records and size 10, index 3 (offset 20) succeeds and index 4 (offset 30)
  // fails.
  if (offset > total) return Fail(detail::Coded(errmsg::New(errmsg::kPageInfoError)));
  // Compares the size with what is left instead of adding first, since offset + size could
  // overflow for a huge page size. With 25 records and size 10, offset 10 ends at 20, while offset
  // 20 has 5 left and ends at 25. The check above keeps total - offset from being negative.
  const std::int64_t end = size > total - offset ? total : offset + size;
  Page<Kind> page;
  page.Total = total;
  page.Tuples.reserve(static_cast<std::size_t>(end - offset));
  for (std::int64_t i = offset; i < end; ++i) {
    // The tuples can be moved out because the full listing is a local that is dropped on return;
    // its size was saved in total beforehand.
    page.Tuples.push_back(std::move((*all)[static_cast<std::size_t>(i)]));
  }
  return page;
}

}  // namespace taskweave::function_repository::storage

// Declares record kind Name (slot Slot, key record Name##Key, value record Name##Value, both
// declared before): its kind tag, tuple, filter and statement types, and its named operations.
// Use in namespace taskweave::function_repository::storage.
#define TW_REPO_KIND(Name, Slot)                                                                   \
  struct Name##Kind {                                                                              \
    using Key = Name##Key;                                                                         \
    using Value = Name##Value;                                                                     \
    static constexpr int kSlot = (Slot);                                                           \
    static constexpr std::string_view kName = #Name;                                               \
  };                                                                                               \
  extern template class Table<Name##Kind>;                                                         \
  extern template class PrepareStmt<Name##Kind>;                                                   \
  using Name##Tuple = Tuple<Name##Kind>;                                                           \
  using Name##Page = Page<Name##Kind>;                                                             \
  using Name##FilterFunc = PrepareStmt<Name##Kind>::FilterFunc;                                    \
  using Name##PrepareStmt = PrepareStmt<Name##Kind>;                                               \
  inline Result<Name##Value> Name##Get(const GeneratedKV& kv, const engine::Context& ctx,          \
                                       const Name##Key& key) {                                     \
    return Table<Name##Kind>::Get(kv, ctx, key);                                                   \
  }                                                                                                \
  inline Result<std::int64_t> Name##Count(const GeneratedKV& kv, const engine::Context& ctx,       \
                                          const Name##Key& prefix) {                               \
    return Table<Name##Kind>::Count(kv, ctx, prefix);                                              \
  }                                                                                                \
  inline Result<Name##Tuple> Name##FirstInRange(const GeneratedKV& kv, const engine::Context& ctx, \
                                                const Name##Key& prefix) {                         \
    return Table<Name##Kind>::FirstInRange(kv, ctx, prefix);                                       \
  }                                                                                                \
  inline Result<Name##Tuple> Name##LastInRange(const GeneratedKV& kv, const engine::Context& ctx,  \
                                               const Name##Key& prefix) {                          \
    return Table<Name##Kind>::LastInRange(kv, ctx, prefix);                                        \
  }                                                                                                \
  inline Name##PrepareStmt Name##Stream(const GeneratedKV& kv, const engine::Context& ctx,         \
                                        const Name##Key& prefix, SortBy by) {                      \
    return Table<Name##Kind>::Stream(kv, ctx, prefix, by);                                         \
  }                                                                                                \
  inline Status Name##Put(const GeneratedKV& kv, const engine::Context& ctx, const Name##Key& key, \
                          const Name##Value& value) {                                              \
    return Table<Name##Kind>::Put(kv, ctx, key, value);                                            \
  }                                                                                                \
  inline Status Name##Delete(const GeneratedKV& kv, const engine::Context& ctx,                    \
                             const Name##Key& key) {                                               \
    return Table<Name##Kind>::Delete(kv, ctx, key);                                                \
  }                                                                                                \
  inline Result<Name##Value> Name##Get(GeneratedTx& tx, const Name##Key& key) {                    \
    return Table<Name##Kind>::Get(tx, key);                                                        \
  }                                                                                                \
  inline Result<std::vector<Name##Tuple>> Name##GetRange(GeneratedTx& tx,                          \
                                                         const Name##Key& prefix) {                \
    return Table<Name##Kind>::GetRange(tx, prefix);                                                \
  }                                                                                                \
  inline Status Name##Put(GeneratedTx& tx, const Name##Key& key, const Name##Value& value) {       \
    return Table<Name##Kind>::Put(tx, key, value);                                                 \
  }                                                                                                \
  inline Status Name##Delete(GeneratedTx& tx, const Name##Key& key) {                              \
    return Table<Name##Kind>::Delete(tx, key);                                                     \
  }                                                                                                \
  inline Status Name##DeleteRange(GeneratedTx& tx, const Name##Key& prefix) {                      \
    return Table<Name##Kind>::DeleteRange(tx, prefix);                                             \
  }

// Compiles the pattern of kind Name once; in the kind's .cc file, in the storage namespace.
#define TW_REPO_KIND_DEFINE(Name)   \
  template class Table<Name##Kind>; \
  template class PrepareStmt<Name##Kind>;
