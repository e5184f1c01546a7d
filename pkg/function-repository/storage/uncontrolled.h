// Marks of package objects that no record names: written before an object is stored (or inside
// the transaction that drops its last reference) and removed once the object is referenced or
// deleted; the daily clean-up lists the marks older than five minutes. The request forms take
// the tenant from the request context and use the process's store.
#pragma once

#include <chrono>
#include <string_view>
#include <vector>

#include "pkg/common/result/result.h"
#include "pkg/function-repository/server/context.h"
#include "pkg/function-repository/storage/object.h"
#include "pkg/function-repository/storage/storage.h"

namespace taskweave::function_repository::storage {

// Marks at least this old are listed for the clean-up.
inline constexpr std::chrono::seconds kUncontrolledAge{300};

// Writes the tenant's mark {CreateTime: now} at once.
Status AddUncontrolled(server::Context& c, std::string_view bucketID, std::string_view objectID);
// The same inside the transaction (tenant from its context); written with its commit.
Status AddUncontrolledTx(Txn& txn, std::string_view bucketID, std::string_view objectID);
// Deletes the tenant's mark at once; an absent one is no error.
Status RemoveUncontrolled(server::Context& c, std::string_view bucketID, std::string_view objectID);
// Every tenant's marks in store written strictly before now minus five minutes, in key order;
// none is an empty list. A null store: "uninitialized db" and 122002.
Result<std::vector<UncontrolledObjectTuple>> GetUncontrolledList(const GeneratedKV* store);
// Deletes the mark with exactly this key (a listed one).
Status RemoveUncontrolledByKey(const GeneratedKV* store, std::string_view businessID,
                               std::string_view tenantID, std::string_view productID,
                               std::string_view bucketID, std::string_view objectID);

}  // namespace taskweave::function_repository::storage
