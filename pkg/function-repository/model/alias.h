// The REST forms of aliases: the creation and change bodies with their declared rules and
// their own checks, and the reply records.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/result/result.h"

namespace taskweave::function_repository::model {

// Compared with the size of the map, so exactly 16 versions still pass and the 17th fails. The map
// keeps one weight per version text, so a version cannot count twice.
inline constexpr std::size_t kMaxRoutingEntries = 16;
using RoutingConfig = std::optional<std::map<std::string, std::int64_t>>;

// More than 16 entries: "alias router number is out of range"; a weight outside 0..100: 4104
// "routing weight %v is out of range [0, 100]" (the routing modules would follow any weight).
Status ValidateRouting(const RoutingConfig& routing);

// Body of an alias creation. CheckRules and Validate cover different things and neither calls the
// other, so a caller needs both to have the whole body checked.
struct AliasRequest {
  std::string Name;
  std::string FunctionVersion;
  std::string Description;
  // The type is written with model:: because the member has the same name; unqualified, the name
  // would change its meaning inside the struct.
  model::RoutingConfig RoutingConfig;
  Status CheckRules() const;
  // A body without routing passes, since ValidateRouting returns Ok for an empty optional; a
  // present map with no entries passes too.
  Status Validate() const { return ValidateRouting(RoutingConfig); }
};
TW_JSON_RECORD(AliasRequest, Field("name", &AliasRequest::Name),
               Field("functionVersion", &AliasRequest::FunctionVersion),
               Field("description", &AliasRequest::Description),
               Field("routingConfig", &AliasRequest::RoutingConfig))
TW_JSON_EXTERN(AliasRequest)

struct AliasUpdateRequest {
  // The update has no name member, so a body cannot carry a new name for the alias.
  std::string FunctionVersion;
  std::string Description;
  // CheckRules only limits its length to 20 characters; no comparison with a stored revision
  // happens in this record.
  std::string RevisionID;
  model::RoutingConfig RoutingConfig;
  Status CheckRules() const;
  Status Validate() const { return ValidateRouting(RoutingConfig); }
};
TW_JSON_RECORD(AliasUpdateRequest, Field("functionVersion", &AliasUpdateRequest::FunctionVersion),
               Field("description", &AliasUpdateRequest::Description),
               Field("revisionId", &AliasUpdateRequest::RevisionID),
               Field("routingConfig", &AliasUpdateRequest::RoutingConfig))
TW_JSON_EXTERN(AliasUpdateRequest)

struct AliasResponse {
  std::string AliasURN;
  std::string Name;
  std::string FunctionVersion;
  std::string Description;
  std::string RevisionID;
  model::RoutingConfig RoutingConfig;
  // Compares member by member. An absent routing map and a present but empty one count as
  // different.
  friend bool operator==(const AliasResponse&, const AliasResponse&) = default;
};
// Only description is marked kOmitEmpty; the other keys, routingConfig among them, carry no such
// mark.
TW_JSON_RECORD(AliasResponse, Field("aliasUrn", &AliasResponse::AliasURN),
               Field("name", &AliasResponse::Name),
               Field("functionVersion", &AliasResponse::FunctionVersion),
               Field("description", &AliasResponse::Description, kOmitEmpty),
               Field("revisionId", &AliasResponse::RevisionID),
               Field("routingConfig", &AliasResponse::RoutingConfig))
TW_JSON_EXTERN(AliasResponse)

struct AliasListQueryResponse {
  // Set by whoever fills the reply; nothing here ties it to the length of Aliases.
  std::int64_t Total = 0;
  std::vector<AliasResponse> Aliases;
};
TW_JSON_RECORD(AliasListQueryResponse, Field("total", &AliasListQueryResponse::Total),
               Field("aliases", &AliasListQueryResponse::Aliases))
TW_JSON_EXTERN(AliasListQueryResponse)

}  // namespace taskweave::function_repository::model
