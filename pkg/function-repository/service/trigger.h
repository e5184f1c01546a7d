// The trigger operations behind the REST routes: a trigger is bound to one version or alias of
// a function; its record, index entries and publication under "/zd/triggers" are written and
// removed in one transaction. The limit of 32 triggers per function is read inside the
// transaction, so concurrent creators cannot pass it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "pkg/common/result/result.h"
#include "pkg/function-repository/model/trigger_api.h"
#include "pkg/function-repository/server/context.h"
#include "pkg/function-repository/storage/storage.h"

namespace taskweave::function_repository::service {

inline constexpr std::int64_t kMaxTriggersPerFunction = 32;
inline constexpr int kEmptyVersionAndAlias = 121018;

Result<model::TriggerInfo> CreateTrigger(server::Context& ctx, std::string_view funcID,
                                         std::string_view triggerType,
                                         std::optional<model::HTTPTriggerSpec> spec);
Result<model::TriggerInfo> GetTrigger(server::Context& ctx, std::string_view triggerID);
Result<model::TriggerListGetResponse> GetTriggerList(server::Context& ctx, std::int64_t pageIndex,
                                                     std::int64_t pageSize,
                                                     std::string_view funcID);
// No trigger type can be updated: 4104 "update function not found, triggerType: %s".
Result<model::TriggerInfo> UpdateTrigger(server::Context& ctx, std::string_view triggerType);
Status DeleteTriggerByID(server::Context& ctx, std::string_view triggerID);
Status DeleteTriggerByFuncID(server::Context& ctx, std::string_view funcID);

// Inside the caller's transaction (function deletion).
Status DeleteTriggerByFuncName(storage::Txn& txn, std::string_view functionName);
Status DeleteTriggerByFuncNameVersion(storage::Txn& txn, std::string_view functionName,
                                      std::string_view versionOrAlias);

}  // namespace taskweave::function_repository::service
