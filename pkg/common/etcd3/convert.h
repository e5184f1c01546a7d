// Internal to package etcd3: translation between the plain records of types.h and the
// generated protobuf messages.
#pragma once

#include <initializer_list>
#include <span>
#include <string_view>

#include "etcd_kv.pb.h"
#include "etcd_rpc.pb.h"
#include "pkg/common/etcd3/types.h"

namespace taskweave::common::etcd3 {

void BuildRange(etcdserverpb::RangeRequest& req, std::string_view key,
                std::span<const OpOption> opts);
void BuildPut(etcdserverpb::PutRequest& req, std::string_view key, std::string_view value,
              std::span<const OpOption> opts);
void BuildDelete(etcdserverpb::DeleteRangeRequest& req, std::string_view key,
                 std::span<const OpOption> opts);
void BuildTxn(etcdserverpb::TxnRequest& req, const TxnRequest& txn);

inline std::span<const OpOption> Span(std::initializer_list<OpOption> opts) {
  return {opts.begin(), opts.size()};
}
inline void BuildRange(etcdserverpb::RangeRequest& req, std::string_view key,
                       std::initializer_list<OpOption> opts) {
  BuildRange(req, key, Span(opts));
}
inline void BuildPut(etcdserverpb::PutRequest& req, std::string_view key, std::string_view value,
                     std::initializer_list<OpOption> opts) {
  BuildPut(req, key, value, Span(opts));
}
inline void BuildDelete(etcdserverpb::DeleteRangeRequest& req, std::string_view key,
                        std::initializer_list<OpOption> opts) {
  BuildDelete(req, key, Span(opts));
}

// The plain records of a response, whose keys and values are moved out of it (the response is
// spent: callers discard it).
KeyValue FromPb(mvccpb::KeyValue&& kv);
ResponseHeader FromPb(const etcdserverpb::ResponseHeader& h);
RangeResponse FromPb(etcdserverpb::RangeResponse&& r);
PutResponse FromPb(etcdserverpb::PutResponse&& r);
DeleteResponse FromPb(etcdserverpb::DeleteRangeResponse&& r);
TxnResponse FromPb(etcdserverpb::TxnResponse&& r);

}  // namespace taskweave::common::etcd3
