// The etcd implementation of the store's engine: every call over the shared etcd client, under
// the configured bounds, and the optimistic transaction over one etcd Txn at commit.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/common/etcd3/client.h"
#include "pkg/function-repository/storage/engine/engine.h"

namespace taskweave::function_repository::storage::engine::etcd {

// The engine over cli; safe for any number of threads at once.
std::unique_ptr<Engine> NewEngine(common::etcd3::EtcdClient cli, Config cfg = {});

// The transaction of the etcd engine. Guards at commit, one per recorded read, on the
// modification revision: a key read at revision M (0 when absent) must still be at M; a prefix
// read whose highest revision was M > 0 must hold no key with a revision above M; a prefix read
// as empty must stay empty. Deleting keys under a read prefix therefore passes the guard.
// Owned by one thread; no locks.
class Transaction : public engine::Transaction {
 public:
  // maxOperations bounds the guards and the writes of the commit (0: no bound).
  Transaction(common::etcd3::EtcdClient cli, Context ctx, std::size_t maxOperations = 0);
  ~Transaction() override;

  void Cancel() override;
  Status Commit() override;
  void Del(std::string_view key) override;
  void DelPrefix(std::string_view prefix) override;
  Result<std::string> Get(std::string_view key) override;
  Result<PrefixPairs> GetPrefix(std::string_view prefix) override;
  void Put(std::string_view key, std::string_view value) override;

 private:
  struct Reads {
    common::etcd3::RangeResponse resp;
    std::int64_t modRev = 0;
    bool withPrefix = false;
  };
  enum class Op { kPut = 0, kDelete = 1 };
  struct Writes {
    std::string value;
    Op op = Op::kPut;
    bool withPrefix = false;
  };

  common::etcd3::EtcdCtxInfo Call() const;
  void Record(std::string_view text, common::etcd3::RangeResponse resp, bool withPrefix);
  void LogConflict() const;

  common::etcd3::EtcdClient cli_;
  std::map<std::string, Reads, std::less<>> rds_;
  std::map<std::string, Writes, std::less<>> wrs_;
  Context ctx_;
  std::size_t maxOperations_;
};

}  // namespace taskweave::function_repository::storage::engine::etcd
