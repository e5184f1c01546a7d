/*
 * Turns a layer reference from a request into a name and version, refusing URNs that belong to
 * another business or tenant.
 */
#include "pkg/function-repository/service/layer_reference.h"

#include <algorithm>

#include "pkg/common/logger/log.h"
#include "pkg/common/urnutils/urnutils.h"
#include "pkg/function-repository/service/reference.h"
#include "pkg/function-repository/utils/utils.h"

namespace taskweave::function_repository::service {

Result<LayerRef> ParseLayerInfo(const server::Context& ctx, std::string_view reference) {
  const auto invalid = [&] {
    return Fail(Error(kInvalidLayerURN, "urn " + std::string(reference) + " is invalid"));
  };
  // Six colons make seven parts. "zd:cn:vqk:t1:layer:base" has five and is therefore kept whole as
  // a plain name.
  if (std::count(reference.begin(), reference.end(), ':') != 6) {
    return LayerRef{std::string(reference), 0};
  }
  const auto info = utils::ParseLayerVerInfoFromURN(reference);
  if (!info) return invalid();
  auto tenant = ctx.GetTenantInfo();
  if (!tenant) return Fail(std::move(tenant.error()));
  const std::string urnTenant = ParseTenantInfo(info->TenantInfo).second;
  if (info->BusinessID != tenant->BusinessID || urnTenant != tenant->TenantID) {
    common::logger::GetLogger().Errorf(
        "query tenant %s, %s is not the same as header tenant %s, %s", info->BusinessID,
        common::urnutils::Anonymize(info->TenantInfo), tenant->BusinessID,
        common::urnutils::Anonymize(tenant->TenantID));
    // A foreign tenant gets the same error as a malformed URN; the mismatch appears only in the
    // log, with the tenant ids anonymized.
    return invalid();
  }
  return LayerRef{info->LayerName, info->LayerVersion};
}

}  // namespace taskweave::function_repository::service
