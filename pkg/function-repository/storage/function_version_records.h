// The record logic of function versions: the version records, their status records, the
// reference counts of their package objects and their layer-function index entries. Writes run
// inside the caller's transaction and read what they change inside it (reference counts
// included), so the commit guard catches a concurrent writer; lists and single reads for the
// API run outside transactions on the process's store. The tenant always comes from the
// request context.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/result/result.h"
#include "pkg/function-repository/server/context.h"
#include "pkg/function-repository/storage/function_version.h"
#include "pkg/function-repository/storage/storage.h"

namespace taskweave::function_repository::storage {

inline constexpr std::string_view kLatestVersion = "$latest";

// In the transaction.
Status CreateFunctionVersion(Txn& txn, const FunctionVersionValue& value);
Status UpdateFunctionVersion(Txn& txn, const FunctionVersionValue& value);
Status DeleteFunctionVersion(Txn& txn, std::string_view functionName, std::string_view version);
Status DeleteFunctionVersions(Txn& txn, std::string_view functionName);
Status CreateFunctionStatus(Txn& txn, std::string_view functionName, std::string_view version);
Status DeleteFunctionStatus(Txn& txn, std::string_view functionName, std::string_view version);
Status DeleteFunctionStatuses(Txn& txn, std::string_view functionName);
// An empty version reads "$latest".
Result<FunctionVersionValue> GetFunctionVersion(Txn& txn, std::string_view functionName,
                                                std::string_view version);
// Every version of the function in key order; 4115 when it has none.
Result<std::vector<FunctionVersionValue>> GetFunctionVersions(Txn& txn,
                                                              std::string_view functionName);
// Whether the object's reference record exists with a count other than 0.
Result<bool> IsObjectReferred(Txn& txn, std::string_view bucketID, std::string_view objectID);

// Outside a transaction.
Result<std::int64_t> GetFunctionVersionSizeByName(server::Context& c,
                                                  std::string_view functionName);
// The tenant's versions, newest modification first, filtered by a name substring and an exact
// version (empty: no filter), one page; no record is an empty page.
Result<FunctionVersionPage> GetFunctionList(server::Context& c, std::string_view nameFilter,
                                            std::string_view versionFilter, std::int64_t pageIndex,
                                            std::int64_t pageSize);
Result<FunctionVersionPage> GetFunctionVersionList(server::Context& c,
                                                   std::string_view functionName,
                                                   std::int64_t pageIndex, std::int64_t pageSize);
// One version with its live status ("unavailable" when it has no status record); 4115 when absent.
Result<FunctionVersionValue> GetFunctionByFunctionNameAndVersion(server::Context& c,
                                                                 std::string_view functionName,
                                                                 std::string_view version);
// The distinct function names of the tenant that begin with prefix; none when the tenant has no
// version record at all.
Result<std::optional<std::vector<std::string>>> GetFunctionNamesByServiceID(
    server::Context& c, std::string_view prefix);

}  // namespace taskweave::function_repository::storage
