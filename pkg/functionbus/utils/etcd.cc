/*
 * Runs etcd reads and writes for a bus context over one shared client. The puts, the delete and
 * the single-value read wrap their client call in a lambda and hand it to EtcdOpWithRetry, which
 * fetches the client, gives each try its own deadline and pauses after a failure. Writes have
 * nothing to return, so they report success as an empty list. GetKVFromEtcd bypasses the loop and
 * makes one call. Time-outs and the pause come from the context's settings.
 */
#include "pkg/functionbus/utils/etcd.h"

#include <utility>

#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/logger/log.h"

namespace taskweave::functionbus::utils {

namespace etcd3 = taskweave::common::etcd3;
namespace gofmt = taskweave::common::gofmt;
namespace logger = taskweave::common::logger;

namespace {

constexpr const char* kEmptyClient = "empty etcd client";

// Falls back to a default EtcdConfig when the main config has none. The cause of a failure is
// logged here, because both callers drop it.
Result<etcd3::EtcdClient> Connect(const common::BusContext& ctx) {
  etcd3::EtcdConfig cfg = ctx.MainConfig().EtcdConfig.value_or(etcd3::EtcdConfig{});
  auto client = etcd3::NewEtcdWatcher(cfg, ctx.EtcdOptions());
  if (!client) logger::GetLogger().Errorf("failed to new Etcd watcher: %s", client.error());
  return client;
}

// A try's context: its own deadline, cancelled by the wrapper call it is given to.
etcd3::EtcdCtxInfo WithTimeout(common::Settings::Duration timeout) {
  // The deadline counts from this call, so a context has to be made right before the operation
  // that uses it.
  return etcd3::EtcdCtxInfo{etcd3::Context::WithTimeout(
      etcd3::Context::Background(),
      std::chrono::duration_cast<etcd3::Context::Clock::duration>(timeout))};
}

}  // namespace

Result<etcd3::EtcdClient> GetEtcdClient(common::BusContext& ctx) {
  const auto& client = ctx.etcdClient.Do([&]() -> Result<etcd3::EtcdClient> {
    auto made = Connect(ctx);
    // This outcome is kept too, so later calls get the fixed text without a new attempt; the real
    // cause stands in the log line of Connect.
    if (!made) return Fail(kEmptyClient);
    return made;
  });
  return client;
}

std::optional<etcd3::EtcdClient> GetNewEtcdClient(common::BusContext& ctx) {
  auto made = Connect(ctx);
  if (!made) return std::nullopt;
  return std::move(*made);
}

Result<std::vector<std::string>> EtcdOpWithRetry(std::string_view opName, const EtcdOp& op,
                                                 common::BusContext& ctx) {
  auto& log = logger::GetLogger();
  auto client = GetEtcdClient(ctx);
  if (!client) {
    log.Errorf("failed to get etcd client: %s", client.error());
    return Fail(client.error());
  }
  const auto& settings = ctx.GetSettings();
  // The list of time-outs sets the number of tries, one per entry; with an empty list op does not
  // run and the call ends in the error below.
  for (std::size_t i = 0; i < settings.etcdTryTimeouts.size(); ++i) {
    auto result = op(*client, WithTimeout(settings.etcdTryTimeouts[i]));
    // An empty list is a success as well; what leads to another try is an error.
    if (result) return result;
    log.Warnf("failed to %s in etcd, error: %s", opName, result.error());
    client = GetEtcdClient(ctx);
    if (!client) {
      log.Errorf("failed to %s etcd client: %s", opName, client.error());
      return Fail(client.error());
    }
    // Logged for whatever error op gave, with an index from zero: three failed tries log 0, 1 and
    // 2.
    log.Errorf("etcd operation %s timeout, try time %d", opName, static_cast<int>(i));
    // The pause follows the last failure too, so three failed tries hold the caller for three
    // pauses on top of the tries.
    ctx.Pause(settings.etcdRetryPause);
  }
  return Fail(gofmt::Sprintf("retry etcd operation %s exceed the max times", opName));
}

Status TxnPutInEtcd(std::string_view key, std::string_view value, common::BusContext& ctx) {
  auto r = EtcdOpWithRetry(
      "TxnPut",
      [&](const etcd3::EtcdClient& c,
          const etcd3::EtcdCtxInfo& info) -> Result<std::vector<std::string>> {
        if (auto st = c.TxnPut(info, key, value); !st) return Fail(st.error());
        return std::vector<std::string>{};
      },
      ctx);
  if (!r) {
    logger::GetLogger().Errorf("failed to txn put key %s by etcd, err: %s", key, r.error());
    return Fail(r.error());
  }
  return Ok();
}

Status PutValueToEtcd(std::string_view key, std::string_view value, common::BusContext& ctx) {
  auto r = EtcdOpWithRetry(
      "Put",
      [&](const etcd3::EtcdClient& c,
          const etcd3::EtcdCtxInfo& info) -> Result<std::vector<std::string>> {
        if (auto st = c.Put(info, key, value); !st) return Fail(st.error());
        return std::vector<std::string>{};
      },
      ctx);
  if (!r) {
    logger::GetLogger().Errorf("failed to Put key %s by etcd, err: %s", key, r.error());
    return Fail(r.error());
  }
  return Ok();
}

Status DeleteValueInEtcd(std::string_view key, common::BusContext& ctx) {
  auto r = EtcdOpWithRetry(
      "Delete",
      [&](const etcd3::EtcdClient& c,
          const etcd3::EtcdCtxInfo& info) -> Result<std::vector<std::string>> {
        if (auto st = c.Delete(info, key); !st) return Fail(st.error());
        return std::vector<std::string>{};
      },
      ctx);
  if (!r) {
    logger::GetLogger().Errorf("failed to delete key %s by etcd, err: %s", key, r.error());
    return Fail(r.error());
  }
  return Ok();
}

Result<std::string> GetValueFromEtcd(std::string_view key, common::BusContext& ctx) {
  auto& log = logger::GetLogger();
  auto values = EtcdOpWithRetry(
      "Get",
      [&](const etcd3::EtcdClient& c, const etcd3::EtcdCtxInfo& info) {
        return c.GetValues(info, key);
      },
      ctx);
  if (!values) {
    log.Errorf("failed to get key %s from etcd, err: %s", key, values.error());
    return Fail(values.error());
  }
  // Checked after the retry loop: a missing key is a successful read with no values, so it fails
  // at once and is not tried again.
  if (values->empty()) {
    log.Errorf("failed to get value from etcd");
    return Fail("the value got from etcd is empty");
  }
  return std::move(values->front());
}

Result<etcd3::RangeResponse> GetKVFromEtcd(std::string_view key,
                                           std::initializer_list<etcd3::OpOption> opts,
                                           common::BusContext& ctx) {
  auto client = GetEtcdClient(ctx);
  if (!client) {
    logger::GetLogger().Errorf("failed to get etcd client: %s", client.error());
    return Fail(client.error());
  }
  return client->GetResponse(WithTimeout(ctx.GetSettings().etcdReadTimeout), key, opts);
}

}  // namespace taskweave::functionbus::utils
