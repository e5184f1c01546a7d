// The two ways the platform names a function: the URN (BaseURN,
// "zd:cn:<business>:<tenant>:function:<name>[:<version>]") and the composite function name
// (ComplexFuncName, "0<sep><service><sep><function>"), with their parsers, the alias test,
// the name check and the tenant masking of logs.
#pragma once

#include <string>
#include <string_view>

#include "pkg/common/result/result.h"

namespace taskweave::common::urnutils {

// The separator of composite names: "-" unless a module sets another at start. Set it once,
// before other tasks read it; it is not changed afterwards.
const std::string& Separator();
void SetSeparator(std::string sep);

// The name pattern: a letter first; letters, digits, '_' and '-' inside; a letter or digit last.
inline constexpr std::string_view kNamePattern = "^[a-zA-Z]([a-zA-Z0-9_-]*[a-zA-Z0-9])?$";
bool MatchesNamePattern(std::string_view name);

struct BaseURN {
  std::string ProductID;
  std::string RegionID;
  std::string BusinessID;
  std::string TenantID;
  std::string TypeSign;
  std::string Name;
  std::string Version;

  // Six or seven ':'-separated parts; with six the version keeps its previous value.
  Status ParseFrom(std::string_view urn);
  std::string String() const;
  std::string StringWithoutVersion() const;
  // The alias the version names, or empty for "$latest", a number or no version.
  std::string GetAlias() const;
  // The branch alias of a "!branch" version, else empty.
  std::string GetAliasForFuncBranch() const;
  // Checks the composite name under the function capability (1: pattern and length).
  Status Valid(int functionCapability) const;

  friend bool operator==(const BaseURN&, const BaseURN&) = default;
};

Result<BaseURN> GetFunctionInfo(std::string_view urn);
// As GetFunctionInfo, and a URN without a version is an error (the parsed URN is returned in
// the error case through out when given).
Result<BaseURN> GetFuncInfoWithVersion(std::string_view urn, BaseURN* parsedOnError = nullptr);

struct ServiceAndFunction {
  std::string serviceID;
  std::string functionName;
};
// "0<sep>svc<sep>fn..." → (svc, "fn..."); only the first character is tested for "0".
Result<ServiceAndFunction> GetFunctionNameAndServiceName(std::string_view name);

struct ComplexFuncName {
  std::string prefix;
  std::string ServiceID;
  std::string FuncName;

  // Never fails: a name that is not composite becomes the bare function name.
  ComplexFuncName& ParseFrom(std::string_view name);
  std::string String() const;
  std::string GetSvcIDWithPrefix() const;
};

// The service of the platform's own functions ("0-system-faasscheduler"): no tenant's request
// deletes or signals their instances.
inline constexpr std::string_view kSystemService = "system";
// Whether a function name (the composite form) is a system function's.
bool IsSystemFunction(std::string_view functionName);

std::string AnonymizeTenantURN(std::string_view urn);
std::string AnonymizeTenantKey(std::string_view key);
// First 3 bytes, "****", last 3 bytes; "****" for 6 bytes or fewer.
std::string Anonymize(std::string_view part);

}  // namespace taskweave::common::urnutils
