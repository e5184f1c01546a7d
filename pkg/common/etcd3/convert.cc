/*
 * Turns plain request records and their option lists into etcd protobuf messages, and protobuf
 * responses back into plain records. The range and delete builders walk the options once, collect
 * the range choice on the side and write the range end last; a transaction reuses the single-call
 * builders for its nested operations. Options that a request has no use for are skipped without an
 * error. Responses are taken apart by moving strings out of them, and the parts of a transaction's
 * answer go through the same overloads as single calls.
 */
#include "pkg/common/etcd3/convert.h"

namespace taskweave::common::etcd3 {

namespace pb = etcdserverpb;

// Finds the first key after all those with this prefix by raising the last byte that can still
// grow and cutting off what follows it. "/a/" ends in 0x2f and becomes "/a0"; "a\xff" skips its
// last byte and becomes "b".
std::string GetPrefixRangeEnd(std::string_view prefix) {
  std::string end(prefix);
  for (int i = static_cast<int>(end.size()) - 1; i >= 0; --i) {
    // Plain char may be signed; 0xff would then read as -1 and pass the comparison below.
    auto c = static_cast<unsigned char>(end[i]);
    if (c < 0xff) {
      end[i] = static_cast<char>(c + 1);
      end.resize(i + 1);
      return end;
    }
  }
  // Empty prefix or all 0xff bytes: every key from the prefix on.
  return std::string(1, '\0');
}

namespace {

// The range end selected by the options, if any.
struct RangeOpts {
  std::string rangeEnd;
  bool prefix = false;
  bool fromKey = false;
};

// Only records the choice. The end itself is worked out later by RangeEnd, once all options have
// been seen.
void ApplyRange(RangeOpts& r, const OpOption& o) {
  switch (o.kind) {
    case OpOption::Kind::kPrefix:
      r.prefix = true;
      break;
    case OpOption::Kind::kFromKey:
      r.fromKey = true;
      break;
    case OpOption::Kind::kRange:
      r.rangeEnd = o.text;
      break;
    default:
      break;
  }
}

// A prefix wins over from-key, and both win over an explicit end, whatever the order of the
// options. An empty result stands for a single key; the one-byte "\0" is etcd's mark for every key
// from the given one on.
std::string RangeEnd(const RangeOpts& r, std::string_view key) {
  if (r.prefix) return GetPrefixRangeEnd(key);
  if (r.fromKey) return std::string(1, '\0');
  return r.rangeEnd;
}

}  // namespace

void BuildRange(pb::RangeRequest& req, std::string_view key, std::span<const OpOption> opts) {
  RangeOpts r;
  req.set_key(std::string(key));
  for (const auto& o : opts) {
    ApplyRange(r, o);
    switch (o.kind) {
      case OpOption::Kind::kLimit:
        req.set_limit(o.num);
        break;
      case OpOption::Kind::kRev:
        req.set_revision(o.num);
        break;
      case OpOption::Kind::kSort:
        // The casts carry the numbers over unchanged, so the option must hold the protobuf enums'
        // own values.
        req.set_sort_target(static_cast<pb::RangeRequest::SortTarget>(o.num));
        req.set_sort_order(static_cast<pb::RangeRequest::SortOrder>(o.num2));
        break;
      case OpOption::Kind::kCountOnly:
        req.set_count_only(true);
        break;
      case OpOption::Kind::kKeysOnly:
        req.set_keys_only(true);
        break;
      case OpOption::Kind::kSerializable:
        req.set_serializable(true);
        break;
      default:
        break;
    }
  }
  // Resolved after the loop because the options may come in any order. With no range end set, etcd
  // reads just the one key.
  std::string end = RangeEnd(r, key);
  if (!end.empty()) req.set_range_end(std::move(end));
}

void BuildPut(pb::PutRequest& req, std::string_view key, std::string_view value,
              std::span<const OpOption> opts) {
  req.set_key(std::string(key));
  req.set_value(std::string(value));
  for (const auto& o : opts) {
    switch (o.kind) {
      case OpOption::Kind::kLease:
        req.set_lease(o.num);
        break;
      case OpOption::Kind::kPrevKV:
        req.set_prev_kv(true);
        break;
      default:
        break;
    }
  }
}

// Takes only the range choice and kPrevKV from the options; a limit or a revision has no effect on
// a delete.
void BuildDelete(pb::DeleteRangeRequest& req, std::string_view key,
                 std::span<const OpOption> opts) {
  RangeOpts r;
  req.set_key(std::string(key));
  for (const auto& o : opts) {
    ApplyRange(r, o);
    if (o.kind == OpOption::Kind::kPrevKV) req.set_prev_kv(true);
  }
  std::string end = RangeEnd(r, key);
  if (!end.empty()) req.set_range_end(std::move(end));
}

namespace {

void BuildCompare(pb::Compare& c, const Compare& in) {
  // Result and target are cast by number, so the plain enums must keep the protobuf numbering.
  c.set_result(static_cast<pb::Compare::CompareResult>(in.result));
  c.set_target(static_cast<pb::Compare::CompareTarget>(in.target));
  c.set_key(in.key);
  if (!in.rangeEnd.empty()) c.set_range_end(in.rangeEnd);
  // The compared value is a oneof in the etcd message, so just the field that matches the target
  // is set: kValue takes the string, the other targets the number.
  switch (in.target) {
    case Compare::Target::kVersion:
      c.set_version(in.number);
      break;
    case Compare::Target::kCreate:
      c.set_create_revision(in.number);
      break;
    case Compare::Target::kMod:
      c.set_mod_revision(in.number);
      break;
    case Compare::Target::kValue:
      c.set_value(in.value);
      break;
    case Compare::Target::kLease:
      c.set_lease(in.number);
      break;
  }
}

// Asking for the mutable sub-message also selects it in the request's oneof, so even a get without
// options arrives as a range request.
void BuildOp(pb::RequestOp& op, const Op& in) {
  switch (in.type) {
    case Op::Type::kGet:
      BuildRange(*op.mutable_request_range(), in.key, in.options);
      break;
    case Op::Type::kPut:
      BuildPut(*op.mutable_request_put(), in.key, in.value, in.options);
      break;
    case Op::Type::kDelete:
      BuildDelete(*op.mutable_request_delete_range(), in.key, in.options);
      break;
  }
}

}  // namespace

// The order within each list is kept, since etcd answers the branch it ran in the order of its
// operations.
void BuildTxn(pb::TxnRequest& req, const TxnRequest& txn) {
  for (const auto& c : txn.compares) BuildCompare(*req.add_compare(), c);
  for (const auto& op : txn.success) BuildOp(*req.add_success(), op);
  for (const auto& op : txn.failure) BuildOp(*req.add_failure(), op);
}

KeyValue FromPb(mvccpb::KeyValue&& kv) {
  return KeyValue{std::move(*kv.mutable_key()),
                  std::move(*kv.mutable_value()),
                  kv.create_revision(),
                  kv.mod_revision(),
                  kv.version(),
                  kv.lease()};
}

ResponseHeader FromPb(const pb::ResponseHeader& h) {
  return ResponseHeader{h.cluster_id(), h.member_id(), h.revision(), h.raft_term()};
}

RangeResponse FromPb(pb::RangeResponse&& r) {
  RangeResponse out;
  out.header = FromPb(r.header());
  out.kvs.reserve(r.kvs_size());
  for (auto& kv : *r.mutable_kvs()) out.kvs.push_back(FromPb(std::move(kv)));
  out.more = r.more();
  out.count = r.count();
  return out;
}

PutResponse FromPb(pb::PutResponse&& r) {
  PutResponse out;
  out.header = FromPb(r.header());
  // Presence is read first, because mutable_prev_kv() would create the field if it were absent.
  out.hasPrevKv = r.has_prev_kv();
  if (out.hasPrevKv) out.prevKv = FromPb(std::move(*r.mutable_prev_kv()));
  return out;
}

DeleteResponse FromPb(pb::DeleteRangeResponse&& r) {
  DeleteResponse out;
  out.header = FromPb(r.header());
  out.deleted = r.deleted();
  out.prevKvs.reserve(r.prev_kvs_size());
  for (auto& kv : *r.mutable_prev_kvs()) out.prevKvs.push_back(FromPb(std::move(kv)));
  return out;
}

TxnResponse FromPb(pb::TxnResponse&& r) {
  TxnResponse out;
  out.header = FromPb(r.header());
  out.succeeded = r.succeeded();
  out.responses.reserve(r.responses_size());
  for (auto& op : *r.mutable_responses()) {
    OpResponse o;
    switch (op.response_case()) {
      case pb::ResponseOp::kResponseRange:
        o.type = Op::Type::kGet;
        o.get = FromPb(std::move(*op.mutable_response_range()));
        break;
      case pb::ResponseOp::kResponsePut:
        o.type = Op::Type::kPut;
        o.put = FromPb(std::move(*op.mutable_response_put()));
        break;
      case pb::ResponseOp::kResponseDeleteRange:
        o.type = Op::Type::kDelete;
        o.del = FromPb(std::move(*op.mutable_response_delete_range()));
        break;
      default:
        break;
    }
    // An answer of another kind is still added, with default contents, so positions keep matching
    // the operations.
    out.responses.push_back(std::move(o));
  }
  return out;
}

}  // namespace taskweave::common::etcd3
