// The alias tables: Alias (slot 5) holds one record per alias of a function; AliasRoutingIndex
// (slot 0) one record per function version that an alias's routing weights name, holding that
// alias's name. Stored values keep the field names as JSON keys.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/jsoncodec/time.h"
#include "pkg/function-repository/storage/table.h"

namespace taskweave::function_repository::storage {

struct AliasValue {
  std::string Name;
  std::string FunctionName;
  std::string FunctionVersion;
  std::string RevisionID;
  std::string Description;
  // Function version to weight in percent; written in the byte order of the versions, null
  // when absent.
  std::optional<std::map<std::string, std::int64_t>> RoutingConfig;
  common::jsoncodec::Time CreateTime;
  common::jsoncodec::Time UpdateTime;
  friend bool operator==(const AliasValue&, const AliasValue&) = default;
};
TW_JSON_RECORD(AliasValue, Field("Name", &AliasValue::Name),
               Field("FunctionName", &AliasValue::FunctionName),
               Field("FunctionVersion", &AliasValue::FunctionVersion),
               Field("RevisionID", &AliasValue::RevisionID),
               Field("Description", &AliasValue::Description),
               Field("RoutingConfig", &AliasValue::RoutingConfig),
               Field("CreateTime", &AliasValue::CreateTime),
               Field("UpdateTime", &AliasValue::UpdateTime))
TW_JSON_EXTERN(AliasValue)

struct AliasRoutingIndexValue {
  std::string Name;
  friend bool operator==(const AliasRoutingIndexValue&, const AliasRoutingIndexValue&) = default;
};
TW_JSON_RECORD(AliasRoutingIndexValue, Field("Name", &AliasRoutingIndexValue::Name))
TW_JSON_EXTERN(AliasRoutingIndexValue)

TW_REPO_KIND(Alias, kAliasSlot)
TW_REPO_KIND(AliasRoutingIndex, kAliasRoutingIndexSlot)

AliasKey AliasKeyOf(const TenantInfo& t, std::string_view functionName, std::string_view aliasName);
// The prefix of every alias of one function.
AliasKey AliasesOf(const TenantInfo& t, std::string_view functionName);
AliasRoutingIndexKey AliasRoutingIndexKeyOf(const TenantInfo& t, std::string_view functionName,
                                            std::string_view functionVersion);
// The prefix of every routing record of one function.
AliasRoutingIndexKey AliasRoutingsOf(const TenantInfo& t, std::string_view functionName);

}  // namespace taskweave::function_repository::storage
