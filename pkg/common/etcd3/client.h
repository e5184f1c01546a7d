// EtcdClient: the one etcd v3 client of a module (get, put, delete, create-if-absent,
// transactions, leases, member list, watches). It is a cheap handle: copies share one
// connection, and every call may run from any thread at once. Each call takes an EtcdCtxInfo
// whose context bounds it (a context without a deadline gets the client's default call
// time-out) and is spent by the call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/etcd3/config.h"
#include "pkg/common/etcd3/context.h"
#include "pkg/common/etcd3/types.h"
#include "pkg/common/result/result.h"

namespace taskweave::common::etcd3 {

class EtcdWatchChan;

// The context of exactly one call; the call cancels it on every way out.
struct EtcdCtxInfo {
  Context Ctx;
  void Cancel() const { Ctx.Cancel(); }
};

// A fresh EtcdCtxInfo whose context is a cancellable child of parent.
EtcdCtxInfo CreateEtcdCtxInfo(const Context& parent);

// Deciphers an enciphered secret of the configuration (the password, the client key file's
// content) into plain bytes.
using SecretDecrypter = std::function<Result<std::string>(std::string_view cipherText)>;

// Connection settings beyond EtcdConfig; the defaults are the platform's.
struct EtcdOptions {
  std::chrono::milliseconds dialTimeout{20000};
  std::chrono::milliseconds keepAliveTime{30000};
  std::chrono::milliseconds keepAliveTimeout{10000};
  // Bound of a call whose context carries no deadline.
  std::chrono::milliseconds defaultCallTimeout{60000};
  // Period of the password token renewal.
  std::chrono::milliseconds renewInterval{290000};
  // Decipher EtcdConfig::Passwd and the content of EtcdConfig::KeyFile; by default both are
  // deciphered with the configuration work key of the process's key store.
  SecretDecrypter decryptPassword;
  SecretDecrypter decryptKey;
};

// The calls a caller needs that only reads, writes and deletes.
class EtcdClientInterface {
 public:
  virtual ~EtcdClientInterface() = default;
  virtual Result<RangeResponse> GetResponse(const EtcdCtxInfo& ctx, std::string_view key,
                                            std::initializer_list<OpOption> opts = {}) const = 0;
  virtual Status Put(const EtcdCtxInfo& ctx, std::string_view key, std::string_view value,
                     std::initializer_list<OpOption> opts = {}) const = 0;
  virtual Status Delete(const EtcdCtxInfo& ctx, std::string_view key,
                        std::initializer_list<OpOption> opts = {}) const = 0;
};

struct LeaseGrant {
  int64_t id = 0;
  int64_t ttl = 0;
};

class EtcdClient : public EtcdClientInterface {
 public:
  struct Impl;

  EtcdClient() = default;  // an empty handle; calls on it fail
  explicit EtcdClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  Result<RangeResponse> GetResponse(const EtcdCtxInfo& ctx, std::string_view key,
                                    std::initializer_list<OpOption> opts = {}) const override;
  // The values (keys) of the returned pairs, in response order.
  Result<std::vector<std::string>> GetValues(const EtcdCtxInfo& ctx, std::string_view key,
                                             std::initializer_list<OpOption> opts = {}) const;
  Result<std::vector<std::string>> GetKeys(const EtcdCtxInfo& ctx, std::string_view key,
                                           std::initializer_list<OpOption> opts = {}) const;
  Status Put(const EtcdCtxInfo& ctx, std::string_view key, std::string_view value,
             std::initializer_list<OpOption> opts = {}) const override;
  Result<PutResponse> PutWithResponse(const EtcdCtxInfo& ctx, std::string_view key,
                                      std::string_view value,
                                      std::initializer_list<OpOption> opts = {}) const;
  Status Delete(const EtcdCtxInfo& ctx, std::string_view key,
                std::initializer_list<OpOption> opts = {}) const override;
  Result<DeleteResponse> DeleteWithResponse(const EtcdCtxInfo& ctx, std::string_view key,
                                            std::initializer_list<OpOption> opts = {}) const;
  // Creates key only when it does not exist; an existing key gives "duplicated key".
  Status TxnPut(const EtcdCtxInfo& ctx, std::string_view key, std::string_view value) const;
  Result<TxnResponse> Txn(const EtcdCtxInfo& ctx, const TxnRequest& txn) const;
  Status Compact(const EtcdCtxInfo& ctx, int64_t revision) const;

  Result<LeaseGrant> Grant(const EtcdCtxInfo& ctx, int64_t ttlSeconds) const;
  Status Revoke(const EtcdCtxInfo& ctx, int64_t leaseId) const;
  // Renews the lease once; returns its new time to live in seconds.
  Result<int64_t> KeepAliveOnce(const EtcdCtxInfo& ctx, int64_t leaseId) const;

  Result<std::vector<Member>> MemberList(const EtcdCtxInfo& ctx) const;
  // The endpoints in use (after the member-list synchronisation).
  std::vector<std::string> Endpoints() const;

  // Watches key (every key under it when recursive) from revision (0: list first). See watch.h.
  EtcdWatchChan Watch(const Context& ctx, std::string key, int64_t revision, bool recursive) const;

  Impl* impl() const { return impl_.get(); }
  const std::shared_ptr<Impl>& shared() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// Connects to the cluster named by config with the authentication it selects (TLS, else user
// and password, else none), synchronises the endpoints with the member list and, for password
// authentication, starts the token renewal that lives as long as the client.
Result<EtcdClient> NewEtcdWatcher(const EtcdConfig& config, const EtcdOptions& options = {});

// The plain bytes of an enciphered etcd password under the given work key.
Result<std::string> DecryptEtcdPassword(std::string_view cipherText, std::string_view workKey);

}  // namespace taskweave::common::etcd3
