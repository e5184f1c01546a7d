/*
 * Builds the keys and prefixes of the version and status tables, and reads one version joined with
 * its status. A prefix is a key whose trailing parts are left empty. A status key wraps a version
 * key, so the same tenant, name and version lead to both records.
 */
#include "pkg/function-repository/storage/function_version.h"

#include "pkg/common/jsoncodec/instantiate.h"

namespace taskweave::function_repository::storage {

TW_JSON_DEFINE(FunctionVersionValue)
TW_REPO_KIND_DEFINE(FunctionVersion)

FunctionVersionKey FunctionVersionKeyOf(const TenantInfo& t, std::string_view functionName,
                                        std::string_view version) {
  return FunctionVersionKey{t, std::string(functionName), std::string(version)};
}

FunctionVersionKey FunctionVersionsOf(const TenantInfo& t, std::string_view functionName) {
  return FunctionVersionKeyOf(t, functionName, {});
}

FunctionVersionKey FunctionsOfTenant(const TenantInfo& t) { return FunctionVersionKey{t, {}, {}}; }

FunctionStatusKey FunctionStatusKeyOf(const TenantInfo& t, std::string_view functionName,
                                      std::string_view version) {
  return FunctionStatusKey{FunctionVersionKeyOf(t, functionName, version)};
}

FunctionStatusKey FunctionStatusesOf(const TenantInfo& t, std::string_view functionName) {
  return FunctionStatusKeyOf(t, functionName, {});
}

Result<FunctionVersionValue> FunctionVersionGetWithStatus(const GeneratedKV& kv,
                                                          const engine::Context& ctx,
                                                          const FunctionVersionKey& key) {
  auto value = FunctionVersionGet(kv, ctx, key);
  if (!value) return value;
  // The two reads are separate, so the status can be newer than the version record. If both
  // records are deleted in between, the version still comes back, with the Status and InstanceNum
  // stored in it.
  auto status = FunctionStatusGet(kv, ctx, FunctionStatusKey{key});
  if (status) {
    value->FunctionVersion.Status = std::move(status->Status);
    value->FunctionVersion.InstanceNum = status->InstanceNum;
  } else if (!errmsg::Is(status.error(), errmsg::KVNotExist())) {
    return Fail(std::move(status.error()));
  }
  return value;
}

}  // namespace taskweave::function_repository::storage
