// The alias operations behind the REST routes. Creation, change and deletion change the alias
// record, its routing-index entries and its publication under "/zd/aliases" in one transaction;
// every check reads inside it, so concurrent creators cannot pass "aliasMax" or share a name.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/common/result/result.h"
#include "pkg/function-repository/model/alias.h"
#include "pkg/function-repository/server/context.h"

namespace taskweave::function_repository::service {

Result<model::AliasResponse> CreateAlias(server::Context& ctx, std::string_view functionName,
                                         std::string_view aliasName,
                                         std::string_view functionVersion,
                                         std::string_view description,
                                         const model::RoutingConfig& routing);
Result<model::AliasResponse> UpdateAlias(server::Context& ctx, std::string_view functionName,
                                         std::string_view aliasName,
                                         std::string_view functionVersion,
                                         std::string_view description, std::string_view revisionID,
                                         const model::RoutingConfig& routing);
Status DeleteAlias(server::Context& ctx, std::string_view functionName, std::string_view aliasName);
Result<model::AliasResponse> GetAlias(server::Context& ctx, std::string_view functionName,
                                      std::string_view aliasName);
Result<model::AliasListQueryResponse> GetAliaseList(server::Context& ctx,
                                                    std::string_view functionName,
                                                    std::int64_t pageIndex, std::int64_t pageSize);

}  // namespace taskweave::function_repository::service
