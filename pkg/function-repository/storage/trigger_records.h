// The record logic of triggers: the trigger record, the index from trigger id to its function,
// and the resource ids the HTTP triggers of each version or alias occupy (kept by the trigger
// settings' Save and Delete). Inside the caller's transaction unless marked; the tenant comes from
// the request context.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/common/result/result.h"
#include "pkg/function-repository/server/context.h"
#include "pkg/function-repository/storage/storage.h"
#include "pkg/function-repository/storage/trigger.h"

namespace taskweave::function_repository::storage {

// A trigger with the version or alias its key holds.
struct TriggerAt {
  std::string VersionOrAlias;
  TriggerValue Value;
};

Status SaveTriggerInfo(Txn& txn, std::string_view functionName, std::string_view versionOrAlias,
                       std::string_view triggerID, const TriggerValue& value);
Result<TriggerValue> GetTriggerInfo(Txn& txn, std::string_view functionName,
                                    std::string_view versionOrAlias, std::string_view triggerID);
Result<TriggerFunctionIndexValue> GetFunctionInfo(Txn& txn, std::string_view triggerID);
Status DeleteTrigger(Txn& txn, std::string_view functionName, std::string_view versionOrAlias,
                     std::string_view triggerID);
Result<std::vector<TriggerAt>> GetTriggerByFunctionNameVersion(Txn& txn,
                                                               std::string_view functionName,
                                                               std::string_view versionOrAlias);
// An empty version or alias deletes every trigger of the function.
Status DeleteTriggerByFunctionNameVersion(Txn& txn, std::string_view functionName,
                                          std::string_view versionOrAlias);
// 122006 without a version or alias, 122007 without a resource id.
Result<bool> CheckResourceIDExist(Txn& txn, std::string_view functionName,
                                  std::string_view versionOrAlias, std::string_view resourceID);

// Outside a transaction.
// 4118 when the trigger id has no index entry.
Result<TriggerFunctionIndexValue> GetFunctionInfoByTriggerID(server::Context& c,
                                                             std::string_view triggerID);
// 121057 when the record is absent.
Result<TriggerValue> GetTriggerInfoByTriggerID(server::Context& c, std::string_view functionName,
                                               std::string_view versionOrAlias,
                                               std::string_view triggerID);
// One page, most recently written first.
Result<std::vector<TriggerAt>> GetTriggerInfoList(server::Context& c, std::string_view functionName,
                                                  std::string_view versionOrAlias,
                                                  std::int64_t pageIndex, std::int64_t pageSize);

}  // namespace taskweave::function_repository::storage
