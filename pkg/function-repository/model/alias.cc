/*
 * Defines the JSON support of the alias records and the checks on the two request bodies. Each
 * CheckRules gathers its declared limits in a RuleChecker, while ValidateRouting judges the
 * routing map on its own and returns at the first fault it meets.
 */
#include "pkg/function-repository/model/alias.h"

#include "pkg/common/jsoncodec/instantiate.h"
#include "pkg/common/metadata/rules.h"
#include "pkg/function-repository/errmsg/errmsg.h"

namespace taskweave::function_repository::model {

TW_JSON_DEFINE(AliasRequest)
TW_JSON_DEFINE(AliasUpdateRequest)
TW_JSON_DEFINE(AliasResponse)
TW_JSON_DEFINE(AliasListQueryResponse)

Status ValidateRouting(const RoutingConfig& routing) {
  if (!routing) return Ok();
  if (routing->size() > kMaxRoutingEntries) return Fail("alias router number is out of range");
  // Each weight is judged alone, ends included: 0 and 100 pass, 101 fails.
  for (const auto& [version, weight] : *routing) {
    if (weight < 0 || weight > 100) {
      return Fail(
          errmsg::NewParamError("routing weight %v is out of range [0, 100]", weight).AsError());
    }
  }
  return Ok();
}

Status AliasRequest::CheckRules() const {
  common::metadata::RuleChecker r;
  // The pattern takes 2 to 16 characters: one first, up to 14 inside, one last. So "a1" matches,
  // but "a" and "a-" do not.
  r.Matches("name", Name, "^[a-z][0-9a-z-]{0,14}[0-9a-z]$");
  r.MaxStringLength("name", Name, 16);
  r.MaxStringLength("functionVersion", FunctionVersion, 16);
  r.MaxStringLength("description", Description, 1024);
  return r.Check();
}

Status AliasUpdateRequest::CheckRules() const {
  common::metadata::RuleChecker r;
  r.MaxStringLength("functionVersion", FunctionVersion, 16);
  r.MaxStringLength("description", Description, 1024);
  r.MaxStringLength("revisionId", RevisionID, 20);
  return r.Check();
}

}  // namespace taskweave::function_repository::model
