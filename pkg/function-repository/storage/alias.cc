/*
 * Instantiates the JSON codecs and table functions of the two alias kinds and builds their keys
 * from tenant, function name and alias name or version.
 */
#include "pkg/function-repository/storage/alias.h"

#include "pkg/common/jsoncodec/instantiate.h"

namespace taskweave::function_repository::storage {

TW_JSON_DEFINE(AliasValue)
TW_JSON_DEFINE(AliasRoutingIndexValue)
TW_REPO_KIND_DEFINE(Alias)
TW_REPO_KIND_DEFINE(AliasRoutingIndex)

AliasKey AliasKeyOf(const TenantInfo& t, std::string_view functionName,
                    std::string_view aliasName) {
  return AliasKey{t, std::string(functionName), std::string(aliasName)};
}

// The alias name is left empty to cover the function's whole range, so this key suits range reads
// and deletes, not one record.
AliasKey AliasesOf(const TenantInfo& t, std::string_view functionName) {
  return AliasKeyOf(t, functionName, {});
}

AliasRoutingIndexKey AliasRoutingIndexKeyOf(const TenantInfo& t, std::string_view functionName,
                                            std::string_view functionVersion) {
  return AliasRoutingIndexKey{t, std::string(functionName), std::string(functionVersion)};
}

AliasRoutingIndexKey AliasRoutingsOf(const TenantInfo& t, std::string_view functionName) {
  return AliasRoutingIndexKeyOf(t, functionName, {});
}

}  // namespace taskweave::function_repository::storage
