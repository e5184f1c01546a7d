// The record logic of aliases: the alias records and the routing index that tells, per function
// version, whether an alias routes to it. Inside the caller's transaction unless marked. The
// routing index keeps one entry per version; ReleaseAliasRouting rewrites an entry that a
// remaining alias still routes to instead of deleting it, so that a version routed by two
// aliases stays protected when one of them stops routing there.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/result/result.h"
#include "pkg/function-repository/server/context.h"
#include "pkg/function-repository/storage/alias.h"
#include "pkg/function-repository/storage/storage.h"

namespace taskweave::function_repository::storage {

// Existence checks: not found is false without error.
Result<bool> IsFuncVersionExist(Txn& txn, std::string_view functionName, std::string_view version);
Result<bool> IsAliasNameExist(Txn& txn, std::string_view functionName, std::string_view aliasName);
Result<bool> AliasNameExist(Txn& txn, std::string_view functionName, std::string_view aliasName);
Result<bool> AliasRoutingExist(Txn& txn, std::string_view functionName, std::string_view version);

// Puts the record and an index entry for every version of its RoutingConfig.
Status CreateAlias(Txn& txn, const AliasValue& alias);
// Deletes the record and releases the routing of the listed versions.
Status DeleteAlias(Txn& txn, std::string_view functionName, std::string_view aliasName,
                   const std::vector<std::string>& versions);
// The routing entries of versions that alias no longer routes to: each is rewritten with the
// name of another alias of the function whose stored RoutingConfig names the version (the
// aliases are read in the transaction), and deleted when none does.
Status ReleaseAliasRouting(Txn& txn, std::string_view functionName, std::string_view aliasName,
                           const std::vector<std::string>& versions);
Status DeleteAliasByFunctionName(Txn& txn, std::string_view functionName);
Result<std::int64_t> GetAliasNumByFunctionName(Txn& txn, std::string_view functionName);
Result<AliasValue> GetAlias(Txn& txn, std::string_view functionName, std::string_view aliasName);

// Outside a transaction.
Result<AliasValue> GetAliasValue(server::Context& c, std::string_view functionName,
                                 std::string_view aliasName);
// One page of the function's aliases, most recently written first; none is an empty list.
Result<std::vector<AliasValue>> GetAliasesByPage(server::Context& c, std::string_view functionName,
                                                 std::int64_t pageIndex, std::int64_t pageSize);

}  // namespace taskweave::function_repository::storage
