// The entry points of the metadata store: the one store of the process (GeneratedKV, made at the
// module's start and only read afterwards), the raw write outside
// transactions, and the transaction handle Txn that one repository operation carries from its
// first read to its commit. The typed operations of the record kinds (table.h and the kinds'
// headers) are functions over GeneratedKV (outside a transaction) and GeneratedTx (inside one).
//
// GeneratedKV is shared by every request thread and never changes after it is made. A
// GeneratedTx or Txn belongs to the one thread that opened it.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/common/etcd3/client.h"
#include "pkg/function-repository/server/context.h"
#include "pkg/function-repository/storage/codec/codec.h"
#include "pkg/function-repository/storage/engine/engine.h"
#include "pkg/function-repository/storage/keys.h"

namespace taskweave::function_repository::storage {

// The storage root: "/repo" followed by the METADATA_PREFIX environment variable (read here).
std::string StorageRoot();

class GeneratedTx;

// The table set: per kind slot a key codec (prefix root + "/" + kind name) and a value codec,
// and the engine.
class GeneratedKV {
 public:
  GeneratedKV(std::shared_ptr<engine::Engine> eng, std::string_view root);

  const codec::ReflectCodec& KeyCodec(int slot) const { return keyCodecs_[slot]; }
  const codec::JsonCodec& ValCodec(int slot) const { return valCodecs_[slot]; }
  engine::Engine& Engine() const { return *eng_; }

  // Writes value under the absolute key at once (no codec).
  Status Put(const engine::Context& ctx, std::string_view key, std::string_view value) const;
  GeneratedTx BeginTx(const engine::Context& ctx) const;

 private:
  std::array<codec::ReflectCodec, kKindCount> keyCodecs_;
  std::array<codec::JsonCodec, kKindCount> valCodecs_;
  std::shared_ptr<engine::Engine> eng_;
};

// The table set inside one engine transaction. The codecs are the store's (shared: they never
// change).
class GeneratedTx {
 public:
  GeneratedTx(const GeneratedKV* kv, std::unique_ptr<engine::Transaction> t);
  GeneratedTx(GeneratedTx&&) noexcept = default;
  GeneratedTx& operator=(GeneratedTx&&) noexcept = default;
  ~GeneratedTx();

  const codec::ReflectCodec& KeyCodec(int slot) const { return kv_->KeyCodec(slot); }
  const codec::JsonCodec& ValCodec(int slot) const { return kv_->ValCodec(slot); }
  engine::Transaction& T() const { return *t_; }

  // 122003 on any failure (conflict or etcd error), which is logged.
  Status Commit();
  void Cancel();
  // Raw writes of absolute keys, buffered until the commit.
  void Put(std::string_view key, std::string_view value);
  void Delete(std::string_view key);
  void DeleteRange(std::string_view prefix);

 private:
  const GeneratedKV* kv_;
  std::unique_ptr<engine::Transaction> t_;
};

// The transaction handle of one repository operation: the typed tables' transaction and the
// request context, whose tenant the record operations use. Destroying it cancels the
// transaction, so every way out of an operation cancels it.
class Txn {
 public:
  Txn(GeneratedTx txn, server::Context* c) : txn_(std::move(txn)), c_(c) {}
  Txn(Txn&&) noexcept = default;
  Txn& operator=(Txn&&) noexcept = default;
  ~Txn() = default;

  Status Commit() { return txn_.Commit(); }
  void Cancel() { txn_.Cancel(); }
  server::Context& GetCtx() const { return *c_; }
  void Put(std::string_view key, std::string_view value) { txn_.Put(key, value); }
  void Delete(std::string_view key) { txn_.Delete(key); }
  void DeleteRange(std::string_view prefix) { txn_.DeleteRange(prefix); }

  GeneratedTx& Tx() { return txn_; }
  // The typed operations take the table set of the transaction.
  operator GeneratedTx&() { return txn_; }  // NOLINT: a Txn is used where its tables are

 private:
  GeneratedTx txn_;
  server::Context* c_;
};

// The store over cli: engine bounds of 40 s, root StorageRoot().
std::shared_ptr<const GeneratedKV> NewStorage(common::etcd3::EtcdClient cli);
// NewStorage, installed as the process's store. Always succeeds.
Status InitStorage(common::etcd3::EtcdClient cli);
// Installs a store built by the caller (tests: their own engine bounds and root).
void InstallStorage(std::shared_ptr<const GeneratedKV> kv);
// Makes the running module's own store the process's, until ClearStorageView(kv); the caller
// keeps *kv alive meanwhile and opens no transaction on it afterwards.
void ViewStorage(const GeneratedKV* kv);
void ClearStorageView(const GeneratedKV* kv);
// The process's store; null before one is installed or viewed. Installed stores live as long
// as the process.
const GeneratedKV* DB();

// The raw write outside transactions on kv; without a store, "uninitialized db" and 122002.
Status Put(const GeneratedKV* kv, const engine::Context& ctx, std::string_view key,
           std::string_view value);
// Opens a transaction on the request's store and context (so its deadline runs from now);
// without a store, "uninitialized db" and no handle.
std::optional<Txn> NewTxn(server::Context& c);
// The same on a given store.
Txn NewTxn(const GeneratedKV& kv, server::Context& c);

}  // namespace taskweave::function_repository::storage
