// Plain records of the etcd v3 key-value API as the platform sees them: stored pairs, the
// responses of get, put and delete, call options, and the compares and operations of a
// transaction. No gRPC or protobuf types leak through this header.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace taskweave::common::etcd3 {

struct ResponseHeader {
  uint64_t clusterId = 0;
  uint64_t memberId = 0;
  int64_t revision = 0;
  uint64_t raftTerm = 0;
};

struct KeyValue {
  std::string key;
  std::string value;
  int64_t createRevision = 0;
  int64_t modRevision = 0;
  int64_t version = 0;
  int64_t lease = 0;
};

// Response of a get: header, pairs, whether more pairs exist past a limit, total count.
struct RangeResponse {
  ResponseHeader header;
  std::vector<KeyValue> kvs;
  bool more = false;
  int64_t count = 0;
};

struct PutResponse {
  ResponseHeader header;
  bool hasPrevKv = false;
  KeyValue prevKv;
};

struct DeleteResponse {
  ResponseHeader header;
  int64_t deleted = 0;
  std::vector<KeyValue> prevKvs;
};

enum class SortTarget { kKey = 0, kVersion = 1, kCreate = 2, kMod = 3, kValue = 4 };
enum class SortOrder { kNone = 0, kAscend = 1, kDescend = 2 };

// One call option; build them with the With... functions below.
struct OpOption {
  enum class Kind {
    kPrefix,
    kFromKey,
    kRange,
    kLimit,
    kRev,
    kSort,
    kCountOnly,
    kKeysOnly,
    kPrevKV,
    kLease,
    kSerializable,
  };
  OpOption(Kind k, int64_t n = 0, int64_t n2 = 0, std::string t = {})
      : kind(k), num(n), num2(n2), text(std::move(t)) {}
  Kind kind;
  int64_t num = 0;
  int64_t num2 = 0;
  std::string text;
};

// Every key beginning with the operation's key.
inline OpOption WithPrefix() { return {OpOption::Kind::kPrefix}; }
// Every key from the operation's key on.
inline OpOption WithFromKey() { return {OpOption::Kind::kFromKey}; }
// Keys in [key, end).
inline OpOption WithRange(std::string end) {
  return {OpOption::Kind::kRange, 0, 0, std::move(end)};
}
inline OpOption WithLimit(int64_t n) { return {OpOption::Kind::kLimit, n}; }
inline OpOption WithRev(int64_t rev) { return {OpOption::Kind::kRev, rev}; }
inline OpOption WithSort(SortTarget target, SortOrder order) {
  return {OpOption::Kind::kSort, static_cast<int64_t>(target), static_cast<int64_t>(order)};
}
inline OpOption WithCountOnly() { return {OpOption::Kind::kCountOnly}; }
inline OpOption WithKeysOnly() { return {OpOption::Kind::kKeysOnly}; }
inline OpOption WithPrevKV() { return {OpOption::Kind::kPrevKV}; }
inline OpOption WithLease(int64_t leaseId) { return {OpOption::Kind::kLease, leaseId}; }
inline OpOption WithSerializable() { return {OpOption::Kind::kSerializable}; }

// The end of the range of keys that begin with prefix ("\0" for an empty prefix: all keys).
std::string GetPrefixRangeEnd(std::string_view prefix);

// A transaction compare: target of key (or of every key in [key, rangeEnd)) against a value.
struct Compare {
  enum class Target { kVersion = 0, kCreate = 1, kMod = 2, kValue = 3, kLease = 4 };
  enum class Result { kEqual = 0, kGreater = 1, kLess = 2, kNotEqual = 3 };
  Target target = Target::kVersion;
  Result result = Result::kEqual;
  std::string key;
  std::string rangeEnd;
  int64_t number = 0;  // version, revision or lease
  std::string value;   // for kValue

  static Compare Version(std::string key, Result r, int64_t v) {
    return {Target::kVersion, r, std::move(key), {}, v, {}};
  }
  static Compare CreateRevision(std::string key, Result r, int64_t v) {
    return {Target::kCreate, r, std::move(key), {}, v, {}};
  }
  static Compare ModRevision(std::string key, Result r, int64_t v) {
    return {Target::kMod, r, std::move(key), {}, v, {}};
  }
  static Compare Value(std::string key, Result r, std::string v) {
    return {Target::kValue, r, std::move(key), {}, 0, std::move(v)};
  }
  // Applies the compare to every key under the prefix "key".
  Compare& OverPrefix() {
    rangeEnd = GetPrefixRangeEnd(key);
    return *this;
  }
  Compare& OverRange(std::string end) {
    rangeEnd = std::move(end);
    return *this;
  }
};

// One operation of a transaction branch.
struct Op {
  enum class Type { kGet, kPut, kDelete };
  Type type = Type::kGet;
  std::string key;
  std::string value;
  std::vector<OpOption> options;

  static Op Get(std::string key, std::vector<OpOption> opts = {}) {
    return {Type::kGet, std::move(key), {}, std::move(opts)};
  }
  static Op Put(std::string key, std::string value, std::vector<OpOption> opts = {}) {
    return {Type::kPut, std::move(key), std::move(value), std::move(opts)};
  }
  static Op Delete(std::string key, std::vector<OpOption> opts = {}) {
    return {Type::kDelete, std::move(key), {}, std::move(opts)};
  }
};

struct TxnRequest {
  std::vector<Compare> compares;
  std::vector<Op> success;
  std::vector<Op> failure;
};

// The response of one operation of the branch taken; only the member of its type is filled.
struct OpResponse {
  Op::Type type = Op::Type::kGet;
  RangeResponse get;
  PutResponse put;
  DeleteResponse del;
};

struct TxnResponse {
  ResponseHeader header;
  bool succeeded = false;
  std::vector<OpResponse> responses;
};

struct Member {
  uint64_t id = 0;
  std::string name;
  std::vector<std::string> peerUrls;
  std::vector<std::string> clientUrls;
  bool isLearner = false;
};

}  // namespace taskweave::common::etcd3
