/*
 * Holds the message texts behind the error codes and the fixed errors. A coded error takes its
 * format from Format, which looks it up in a table built on first use; the header's templates then
 * fill in the arguments. Fixed errors skip the table: each accessor returns one lasting object
 * with its text already complete. Is ties the two kinds together by comparing code and text, since
 * a code alone can stand for more than one error.
 */
#include "pkg/function-repository/errmsg/errmsg.h"

#include <unordered_map>

namespace taskweave::function_repository::errmsg {
namespace {

// The map is allocated once and never deleted, so references handed out by Format stay valid even
// while other statics are destroyed at exit. Initialisation of a local static is thread-safe, and
// the map is const afterwards. The verbs of a row fix the number, order and types of the arguments
// its callers pass to New: kVersionSizeExceeded takes the actual size first, then the limit.
const std::unordered_map<int, std::string>& Table() {
  static const auto* const table = [] {
    auto* t = new std::unordered_map<int, std::string>{
        {kFunctionNameExist,
         UserMessage("the function name already exists", "rename your function")},
        {kAliasNameExist, UserMessage("the alias name already exists", "rename your alias")},
        {kTotalRoutingWeightNot100,
         UserMessage("total routing weight is not 100",
                     "check the routing weight. the sum of the values is 100")},
        {kInvalidUserParam, UserMessage("%s", kCheckInput)},
        {kVersionOccupiedByAlias,
         UserMessage("this version is occupied by an alias", "remove the mapping first")},
        {kVersionSizeExceeded,
         UserMessage("the version size [%d] is larger than max config size [%d]",
                     "delete or resize")},
        {kLayerSizeExceeded,
         UserMessage("the tenant layer size [%d] is larger than the maximum config size [%d]",
                     "consult the administrator")},
        {kLayerVersionNumExceeded,
         UserMessage("the maximum layer version number is larger than the config num [%d]",
                     kCheckInput)},
        {kTriggerNumExceeded, UserMessage("the number of triggers exceeds the upper limit [%d]",
                                          "delete or resize the limit")},
        {kAliasNumExceeded,
         UserMessage("the number of existing function alias is greater than the set value [%d]",
                     "delete or resize the limit")},
        {kLayerVersionBound, UserMessage("layer version %d has been bound to the function",
                                         "please unbind it before performing the operation")},
        {kFunctionNotFound, UserMessage("function [%s] is not found", kCheckInput)},
        {kFunctionVersionNotFound,
         UserMessage("function [%s] version [%s] is not found", kCheckInput)},
        {kAliasNotFound,
         UserMessage("functionName [%s] and aliasName [%s] do not exist", kCheckInput)},
        {kTriggerNotFound, UserMessage("trigger [%s] is not found", kCheckInput)},
        {kLayerNotFound, UserMessage("layer [%s] not found", kCheckInput)},
        {kPageInfoError,
         UserMessage("the page information is out of the query range", kCheckInput)},
        {kTriggerPathRepeated, UserMessage("trigger path is repeated", kCheckInput)},
        {kDuplicateCompatibleRuntimes,
         UserMessage("duplicated compatibleRuntimes exists", kCheckInput)},
        {kCompatibleRuntimeInvalid, UserMessage("compatible runtime is invalid", kCheckInput)},
        {kRevisionIDError, "revisionID is not the same"},
        {kInvalidJSONBody, "request body is not a valid JSON object"},
        {kTriggerIDNotFound, UserMessage("trigger [%s] is not found", kCheckInput)},
    };
    return t;
  }();
  return *table;
}

}  // namespace

// The separator supplies the full stop, so a statement is given without one. The 2 in the reserved
// size is the length of ". ": "trigger path is repeated" (24) with "check input parameters" (22)
// makes 48 characters.
std::string UserMessage(std::string_view statement, std::string_view advice) {
  std::string out;
  out.reserve(statement.size() + 2 + advice.size());
  out.append(statement).append(". ").append(advice);
  return out;
}

// Returns a reference in both cases, which is why an unknown code needs a static empty string and
// not a temporary. Such a code is not reported as a failure.
const std::string& Format(int code) {
  static const std::string empty;
  const auto& table = Table();
  const auto it = table.find(code);
  return it == table.end() ? empty : it->second;
}

// Defines one accessor with its own static object, built on the first call and never freed, so
// callers may keep the reference for the life of the process.
#define TW_FIXED_ERROR(Name, code, text)                        \
  const ZdError& Name() {                                       \
    static const auto* const err = new ZdError((code), (text)); \
    return *err;                                                \
  }

TW_FIXED_ERROR(KVNotExist, kKVNotExist, "KV not exist in etcd")
TW_FIXED_ERROR(EtcdError, kEtcdError, "etcd internal error")
TW_FIXED_ERROR(TransactionFailed, kTransactionFailed, "etcd transaction failed")
TW_FIXED_ERROR(TransactionTooLarge, kTransactionFailed,
               "etcd transaction failed: too many operations in one transaction")
TW_FIXED_ERROR(UnmarshalFailed, kUnmarshalFailed, "failed to unmarshal")
TW_FIXED_ERROR(MarshalFailed, kMarshalFailed, "failed to marshal")
TW_FIXED_ERROR(VersionOrAliasEmpty, kVersionOrAliasEmpty, "version or alias name is empty")
TW_FIXED_ERROR(ResourceIDEmpty, kResourceIDEmpty, "resource ID is empty")
TW_FIXED_ERROR(PageSizeZero, kPageInfoError, "page size cannot be 0")
TW_FIXED_ERROR(TenantInfoNotExist, kTenantInfoNotExist, "tenantInfo does not exist")

#undef TW_FIXED_ERROR

bool Is(const Error& err, const ZdError& e) {
  // The text is needed because codes repeat: TransactionFailed and TransactionTooLarge share
  // 122003 and differ only in their text. Rewording an error between its making and this check
  // therefore stops it from being recognised.
  return err.Code() == e.Code() && err.Text() == e.Error();
}

}  // namespace taskweave::function_repository::errmsg
