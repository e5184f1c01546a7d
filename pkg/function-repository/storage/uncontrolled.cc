/*
 * Keeps timestamped marks for package objects in the key-value store, keyed by tenant, bucket and
 * object. The request forms resolve the tenant and then the store, and return before any write if
 * either fails. Listing spans all tenants and returns whole keys, whose fields
 * RemoveUncontrolledByKey takes back, so a sweep needs no request context. Writing and listing
 * both read utils::Now, so one clock decides a mark's age.
 */
#include "pkg/function-repository/storage/uncontrolled.h"

#include "pkg/common/logger/log.h"
#include "pkg/function-repository/errmsg/errmsg.h"
#include "pkg/function-repository/storage/record_support.h"
#include "pkg/function-repository/utils/utils.h"

namespace taskweave::function_repository::storage {

using common::logger::GetLogger;
using record::Store;

// Putting the same key again replaces CreateTime, so the mark's age starts over.
Status AddUncontrolled(server::Context& c, std::string_view bucketID, std::string_view objectID) {
  auto t = record::TenantOf(c);
  if (!t) return Fail(std::move(t.error()));
  auto kv = Store(c);
  if (!kv) return Fail(std::move(kv.error()));
  auto st = UncontrolledObjectPut(**kv, c.Ctx(), UncontrolledObjectKeyOf(*t, bucketID, objectID),
                                  {utils::Now()});
  if (!st) GetLogger().Errorf("failed to put uncontrolled object, error: %s", st.error().Text());
  return st;
}

// CreateTime is read at this call, not at the commit, so a mark from a long transaction is already
// that much older when it becomes visible.
Status AddUncontrolledTx(Txn& txn, std::string_view bucketID, std::string_view objectID) {
  auto t = record::TenantOf(txn.GetCtx());
  if (!t) return Fail(std::move(t.error()));
  auto st =
      UncontrolledObjectPut(txn, UncontrolledObjectKeyOf(*t, bucketID, objectID), {utils::Now()});
  if (!st) GetLogger().Errorf("failed to put uncontrolled object, error: %s", st.error().Text());
  return st;
}

Status RemoveUncontrolled(server::Context& c, std::string_view bucketID,
                          std::string_view objectID) {
  auto t = record::TenantOf(c);
  if (!t) return Fail(std::move(t.error()));
  auto kv = Store(c);
  if (!kv) return Fail(std::move(kv.error()));
  auto st =
      UncontrolledObjectDelete(**kv, c.Ctx(), UncontrolledObjectKeyOf(*t, bucketID, objectID));
  if (!st) GetLogger().Errorf("failed to delete uncontrolled object, error: %s", st.error().Text());
  return st;
}

Result<std::vector<UncontrolledObjectTuple>> GetUncontrolledList(const GeneratedKV* store) {
  auto kv = Store(store);
  if (!kv) return Fail(std::move(kv.error()));
  // One cutoff is fixed for the whole listing. With now at 1000 s it is 700 s: a mark from 699 s
  // is listed, one from exactly 700 s is not.
  const auto limit = utils::Now() - kUncontrolledAge;
  auto stmt =
      UncontrolledObjectStream(**kv, engine::Context::Background(), AllUncontrolledObjects(),
                               {engine::kSortAscend, engine::kSortByKey});
  stmt.Filter([limit](const UncontrolledObjectKey&, const UncontrolledObjectValue& v) {
    return v.CreateTime < limit;
  });
  auto listed = stmt.Execute();
  if (!listed) {
    // The not-exist error means there are no marks, which callers get as an empty list rather than
    // a failure.
    if (errmsg::Is(listed.error(), errmsg::KVNotExist()))
      return std::vector<UncontrolledObjectTuple>{};
    GetLogger().Errorf("failed to get uncontrolled stream, error: %s", listed.error().Text());
    return Fail(std::move(listed.error()));
  }
  return listed;
}

Status RemoveUncontrolledByKey(const GeneratedKV* store, std::string_view businessID,
                               std::string_view tenantID, std::string_view productID,
                               std::string_view bucketID, std::string_view objectID) {
  auto kv = Store(store);
  if (!kv) return Fail(std::move(kv.error()));
  // The fields are positional: swapping two would form a different key, and deleting an absent key
  // reports no error.
  const TenantInfo t{std::string(businessID), std::string(tenantID), std::string(productID)};
  auto st = UncontrolledObjectDelete(**kv, engine::Context::Background(),
                                     UncontrolledObjectKeyOf(t, bucketID, objectID));
  if (!st) GetLogger().Errorf("failed to remove uncontrolled object, error: %s", st.error().Text());
  return st;
}

}  // namespace taskweave::function_repository::storage
