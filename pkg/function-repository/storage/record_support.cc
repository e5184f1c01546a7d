#include "pkg/function-repository/storage/record_support.h"

#include "pkg/function-repository/errmsg/errmsg.h"

namespace taskweave::function_repository::storage::record {

Result<TenantInfo> TenantOf(const server::Context& c) {
  auto t = c.GetTenantInfo();
  if (!t)
    common::logger::GetLogger().Errorf("failed to get tenant info, error: %s", t.error().Text());
  return t;
}

Result<const GeneratedKV*> Store(const server::Context& c) { return Store(c.Repo().Store().get()); }

Result<const GeneratedKV*> Store(const GeneratedKV* kv) {
  if (kv == nullptr) {
    common::logger::GetLogger().Errorf("uninitialized db");
    return Fail(errmsg::EtcdError().AsError());
  }
  return kv;
}

}  // namespace taskweave::function_repository::storage::record
