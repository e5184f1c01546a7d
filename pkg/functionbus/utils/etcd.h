// The bus's layer over etcd: the one shared client of a bus context, and reads, writes and
// deletes under one retry discipline (three tries with growing time-outs and a short pause
// after each failure). Every helper may be called from any task at once; each blocks its caller
// for its whole retry sequence.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/etcd3/client.h"
#include "pkg/common/result/result.h"
#include "pkg/functionbus/common/bus_context.h"

namespace taskweave::functionbus::utils {

// One etcd operation as EtcdOpWithRetry runs it: the values it read (empty for writes) or an
// error. The wrapper's calls cancel the try's context themselves.
using EtcdOp = std::function<taskweave::Result<std::vector<std::string>>(
    const taskweave::common::etcd3::EtcdClient& client,
    const taskweave::common::etcd3::EtcdCtxInfo& ctx)>;

// The context's shared client, made on the first call; a failed first attempt is never
// repeated ("empty etcd client" ever after).
taskweave::Result<taskweave::common::etcd3::EtcdClient> GetEtcdClient(
    common::BusContext& ctx = common::BusContext::Process());

// A new connection with the same settings, owned by the caller; nothing when it fails.
std::optional<taskweave::common::etcd3::EtcdClient> GetNewEtcdClient(
    common::BusContext& ctx = common::BusContext::Process());

// Runs op up to three times (see Settings::etcdTryTimeouts and etcdRetryPause); after the third
// failure the error is "retry etcd operation <name> exceed the max times".
taskweave::Result<std::vector<std::string>> EtcdOpWithRetry(
    std::string_view opName, const EtcdOp& op,
    common::BusContext& ctx = common::BusContext::Process());

// Creates key only when absent (operation "TxnPut"); an existing key fails every try.
taskweave::Status TxnPutInEtcd(std::string_view key, std::string_view value,
                               common::BusContext& ctx = common::BusContext::Process());
// Plain put (operation "Put").
taskweave::Status PutValueToEtcd(std::string_view key, std::string_view value,
                                 common::BusContext& ctx = common::BusContext::Process());
// Deletes exactly key, not the keys that begin with it (operation "Delete").
taskweave::Status DeleteValueInEtcd(std::string_view key,
                                    common::BusContext& ctx = common::BusContext::Process());
// The first value stored under exactly key (operation "Get"); no value is the error "the value
// got from etcd is empty".
taskweave::Result<std::string> GetValueFromEtcd(
    std::string_view key, common::BusContext& ctx = common::BusContext::Process());
// One read with the options and a 5 s time-out, without retry.
taskweave::Result<taskweave::common::etcd3::RangeResponse> GetKVFromEtcd(
    std::string_view key, std::initializer_list<taskweave::common::etcd3::OpOption> opts = {},
    common::BusContext& ctx = common::BusContext::Process());

}  // namespace taskweave::functionbus::utils
