// The repository's small shared rules: URNs of functions, versions, aliases, trigger targets
// and layers (parts joined with ":", nothing escaped, the first two from the given "urn"
// configuration), their parsers, revision ids and time texts read through a clock seam, the
// composite-name strip, and values kept in etcd only enciphered with the stored-value work key.
// All calls may run from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/common/result/result.h"
#include "pkg/function-repository/config/config.h"

namespace taskweave::function_repository::utils {

std::string BuildFunctionURN(const config::URNConfig& urn, std::string_view businessID,
                             std::string_view tenantID, std::string_view productID,
                             std::string_view functionName);
std::string BuildFunctionVersionURN(const config::URNConfig& urn, std::string_view businessID,
                                    std::string_view tenantID, std::string_view productID,
                                    std::string_view functionName, std::string_view version);
std::string BuildAliasURN(const config::URNConfig& urn, std::string_view businessID,
                          std::string_view tenantID, std::string_view productID,
                          std::string_view functionName, std::string_view aliasName);
std::string BuildTriggerURN(const config::URNConfig& urn, std::string_view businessID,
                            std::string_view tenantID, std::string_view productID,
                            std::string_view functionName, std::string_view versionOrAlias);
std::string BuildLayerURN(const config::URNConfig& urn, std::string_view businessID,
                          std::string_view tenantID, std::string_view productID,
                          std::string_view layerName);
std::string BuildLayerVersionURN(const config::URNConfig& urn, std::string_view businessID,
                                 std::string_view tenantID, std::string_view productID,
                                 std::string_view layerName, std::string_view version);

struct FunctionInfo {
  std::string BusinessID;
  std::string TenantInfo;  // the tenant part as written ("t1" or "t1@p1")
  std::string FunctionName;
};

struct TriggerInfo : FunctionInfo {
  std::string VerOrAlias;
};

// 7 parts (with the version or alias) or 6 (without); anything else no success.
std::optional<TriggerInfo> ParseTriggerInfoFromURN(std::string_view urn);

struct LayerVersionInfo {
  std::string BusinessID;
  std::string TenantInfo;
  std::string LayerName;
  std::int64_t LayerVersion = 0;
};
// Exactly 7 parts, the last a decimal integer ("cannot parse layer version: %s" logged when not).
std::optional<LayerVersionInfo> ParseLayerVerInfoFromURN(std::string_view urn);
// The last two parts (layer name, version text); two empty texts below 7 parts.
std::pair<std::string, std::string> InterceptNameAndVersionFromLayerURN(std::string_view urn);

// The wall clock that revision ids and time texts read; tests set a fixed one.
using WallClock = std::function<std::chrono::system_clock::time_point()>;
void SetWallClock(WallClock clock);  // empty: the system clock
// The current time of that clock.
std::chrono::system_clock::time_point Now();

// The current UTC time as 14 digits and up to three millisecond digits, trailing zeros dropped.
std::string GetUTCRevisionID();
// The current UTC time as "2021-03-04 05:06:07.120 UTC".
std::string NowTimeF();
// The same forms of a given instant.
std::string RevisionIDAt(std::chrono::system_clock::time_point t);
std::string TimeTextAt(std::chrono::system_clock::time_point t);

// "0-svc-my-func" gives "my-func", "0-svc" the empty text; any other name is returned as it is.
std::string RemoveServiceID(std::string_view functionName);

// A decimal integer with an optional sign, the whole text; fails with Go's strconv text of
// the named parser ("strconv.ParseInt: parsing \"x\": invalid syntax").
Result<std::int64_t> ParseDecimal(std::string_view text, std::string_view parser = "ParseInt");

// The validator rule "functionName": a plain name, or a composite "0-<service>-<name>".
bool IsFunctionName(std::string_view name);

// The stored-value cipher: enciphered with the work key "dbai-vae"; failures are logged.
Result<std::string> EncryptETCDValue(std::string_view plain);
Result<std::string> DecryptETCDValue(std::string_view cipherText);

// An environment as the enciphered JSON object of its variables (keys in byte order; an absent
// map is null). The empty text decodes to an empty map; a deciphered null to an absent one.
using Env = std::optional<std::map<std::string, std::string>>;
Result<std::string> EncodeEnv(const Env& env);
Result<Env> DecodeEnv(std::string_view cipherText);

}  // namespace taskweave::function_repository::utils
