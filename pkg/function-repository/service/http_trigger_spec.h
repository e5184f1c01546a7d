// The creation of an HTTP trigger's stored spec from its REST form: the resource id must be free
// on the function's version or alias and well formed, the methods known, a signed trigger must
// carry an app id and a secret; the trigger gets its app-id path segment and its URL. The app
// secret leaves here only enciphered with the stored-value work key and is never logged.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/common/result/result.h"
#include "pkg/function-repository/config/config.h"
#include "pkg/function-repository/model/trigger.h"
#include "pkg/function-repository/storage/storage.h"
#include "pkg/function-repository/storage/trigger.h"

namespace taskweave::function_repository::service {

inline constexpr std::string_view kDefaultAuthAlgorithm = "HMAC-SHA256";
inline constexpr std::size_t kMaxResourceIDBytes = 256;
inline constexpr std::size_t kMaxAppIDBytes = 32;
inline constexpr std::size_t kMaxAppSecretBytes = 256;

// Checks and completes spec in place, then returns the stored form. The version or alias is the
// alias name when given, else the function version. 4124 when the resource id is taken; any
// malformed setting 4104 "invalid httpspec in request" (the reason only in the log).
Result<std::shared_ptr<storage::HTTPTriggerEtcdSpec>> CreateHTTPTriggerSpec(
    storage::Txn& txn, model::HTTPTriggerSpec& spec, std::string_view functionName,
    std::string_view functionVersion, std::string_view aliasName, std::string_view funcID,
    std::string_view triggerID);

// The steps, for their callers and tests.
Status ParseHTTPTriggerSpec(const config::Configs& cfg, model::HTTPTriggerSpec& spec,
                            std::string_view funcID, std::string_view triggerID);
// 1 to 256 bytes of letters, digits, "-", "/" and "."; "/" separates sub-paths, so an empty,
// "." or ".." segment is refused too.
Status CheckResourceID(std::string_view resourceID);
Status CheckHTTPMethod(std::string_view methods);
// The path segment of the trigger's URL made from the function reference.
Result<std::string> BuildAppID(const config::URNConfig& urn, std::string_view funcID);

}  // namespace taskweave::function_repository::service
