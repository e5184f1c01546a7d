#include "pkg/function-repository/storage/storage.h"

#include <cstdlib>

#include "pkg/common/concurrency/view.h"
#include "pkg/common/logger/log.h"
#include "pkg/function-repository/errmsg/errmsg.h"
#include "pkg/function-repository/storage/engine/etcd/etcd.h"

namespace taskweave::function_repository::storage {
namespace {

// Installed stores are never freed: a transaction opened on one may outlive its replacement.
common::concurrency::View<GeneratedKV>& TheView() {
  static auto* const v = new common::concurrency::View<GeneratedKV>();
  return *v;
}

}  // namespace

std::string StorageRoot() {
  const char* prefix = std::getenv("METADATA_PREFIX");
  return std::string("/repo") + (prefix != nullptr ? prefix : "");
}

GeneratedKV::GeneratedKV(std::shared_ptr<engine::Engine> eng, std::string_view root)
    : eng_(std::move(eng)) {
  for (int i = 0; i < kKindCount; ++i) {
    std::string prefix;
    prefix.reserve(root.size() + 1 + kKindNames[i].size());
    prefix.append(root).append("/").append(kKindNames[i]);
    keyCodecs_[i] = codec::ReflectCodec(std::move(prefix));
  }
}

Status GeneratedKV::Put(const engine::Context& ctx, std::string_view key,
                        std::string_view value) const {
  return eng_->Put(ctx, key, value);
}

GeneratedTx GeneratedKV::BeginTx(const engine::Context& ctx) const {
  return GeneratedTx(this, eng_->BeginTx(ctx));
}

GeneratedTx::GeneratedTx(const GeneratedKV* kv, std::unique_ptr<engine::Transaction> t)
    : kv_(kv), t_(std::move(t)) {}

GeneratedTx::~GeneratedTx() {
  if (t_) t_->Cancel();
}

Status GeneratedTx::Commit() {
  if (auto st = t_->Commit(); !st) {
    common::logger::GetLogger().Errorf("failed to commit transaction: %s", st.error().Text());
    if (engine::IsTransactionTooLarge(st.error())) {
      return Fail(errmsg::TransactionTooLarge().AsError());
    }
    return Fail(errmsg::TransactionFailed().AsError());
  }
  return Ok();
}

void GeneratedTx::Cancel() { t_->Cancel(); }
void GeneratedTx::Put(std::string_view key, std::string_view value) { t_->Put(key, value); }
void GeneratedTx::Delete(std::string_view key) { t_->Del(key); }
void GeneratedTx::DeleteRange(std::string_view prefix) { t_->DelPrefix(prefix); }

std::shared_ptr<const GeneratedKV> NewStorage(common::etcd3::EtcdClient cli) {
  return std::make_shared<GeneratedKV>(engine::etcd::NewEngine(std::move(cli)), StorageRoot());
}

Status InitStorage(common::etcd3::EtcdClient cli) {
  InstallStorage(NewStorage(std::move(cli)));
  return Ok();
}

void InstallStorage(std::shared_ptr<const GeneratedKV> kv) { TheView().Keep(std::move(kv)); }

void ViewStorage(const GeneratedKV* kv) { TheView().Set(kv); }

void ClearStorageView(const GeneratedKV* kv) { TheView().Clear(kv); }

const GeneratedKV* DB() { return TheView().Get(); }

Status Put(const GeneratedKV* kv, const engine::Context& ctx, std::string_view key,
           std::string_view value) {
  if (!kv) {
    common::logger::GetLogger().Errorf("uninitialized db");
    return Fail(errmsg::EtcdError().AsError());
  }
  return kv->Put(ctx, key, value);
}

std::optional<Txn> NewTxn(server::Context& c) {
  const auto kv = c.Repo().Store();
  if (!kv) {
    common::logger::GetLogger().Errorf("uninitialized db");
    return std::nullopt;
  }
  return NewTxn(*kv, c);
}

Txn NewTxn(const GeneratedKV& kv, server::Context& c) { return Txn(kv.BeginTx(c.Ctx()), &c); }

}  // namespace taskweave::function_repository::storage
