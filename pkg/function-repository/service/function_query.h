// The read operations of functions: one version (by version or alias) with its live status,
// its download URL and its layers' URNs; the versions of one function; the tenant's function
// list; and the function names of a service. They read committed records outside any
// transaction.
#pragma once

#include <cstdint>
#include <string_view>

#include "pkg/common/result/result.h"
#include "pkg/function-repository/model/function.h"
#include "pkg/function-repository/server/context.h"

namespace taskweave::function_repository::service {

// Service ids longer than this are refused.
inline constexpr std::size_t kMaxServiceIDBytes = 16;

// An alias that cannot be read gives "$latest".
Result<model::FunctionGetResponse> GetFunction(server::Context& ctx,
                                               const model::FunctionQueryInfo& query);
Result<model::FunctionVersionListGetResponse> GetFunctionVersionList(server::Context& ctx,
                                                                     std::string_view functionName,
                                                                     std::int64_t pageIndex,
                                                                     std::int64_t pageSize);
// Never fails: a read error is logged and gives {"functions": null, "total": 0}.
model::FunctionListGetResponse GetFunctionList(server::Context& ctx, std::string_view nameFilter,
                                               std::string_view versionFilter,
                                               std::int64_t pageIndex, std::int64_t pageSize);
// The stored names beginning with "0-<serviceID>-" ("0-" alone for an empty id).
Result<model::ServiceGetResponse> GetServiceID(server::Context& ctx, std::string_view serviceID);

}  // namespace taskweave::function_repository::service
