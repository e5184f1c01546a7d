// Function references of repository requests: a plain or composite function name, or a URN of
// 6 or 7 parts, narrowed by a qualifier (a version or an alias), turned into the function name,
// version and alias the operations use. A URN must name the tenant of the request's headers.
// Pure functions over the request context; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "pkg/common/result/result.h"
#include "pkg/function-repository/server/context.h"

namespace taskweave::function_repository::service {

inline constexpr int kInvalidFunctionID = 121046;
inline constexpr int kInvalidQualifier = 121047;
inline constexpr int kInvalidFunctionName = 121058;

// What a reference names: at most one of version and alias is set.
struct FunctionRef {
  std::string FunctionName;
  std::string Version;
  std::string AliasName;
  friend bool operator==(const FunctionRef&, const FunctionRef&) = default;
};

// The reference (name or URN) with its qualifier; a URN is checked against the request's
// tenant.
Result<FunctionRef> ParseFunctionInfo(const server::Context& ctx, std::string_view reference,
                                      std::string_view qualifier);
// A URN's function name and its version or alias against the qualifier, without the tenant.
Result<FunctionRef> CheckAndGetVerOrAlias(std::string_view urn, std::string_view qualifier);

// The rules of names, versions and aliases (whole-text matches).
bool IsFunctionName(std::string_view name);
bool IsVersion(std::string_view version);
bool IsAliasName(std::string_view alias);

// The tenant part of a URN split at its first "@" (not the first character): product, tenant.
std::pair<std::string, std::string> ParseTenantInfo(std::string_view tenantPart);

}  // namespace taskweave::function_repository::service
