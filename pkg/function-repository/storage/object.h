// The package object tables: ObjectRefIndex (slot 4) counts, per tenant, the function version
// records whose code package is an object; UncontrolledObject (slot 10) marks objects that no
// record references, with the time the mark was written, for the daily clean-up. The two
// records of one object are independent.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/jsoncodec/time.h"
#include "pkg/function-repository/storage/table.h"

namespace taskweave::function_repository::storage {

struct ObjectRefIndexValue {
  std::uint64_t RefCnt = 0;
  friend bool operator==(const ObjectRefIndexValue&, const ObjectRefIndexValue&) = default;
};
TW_JSON_RECORD(ObjectRefIndexValue, Field("RefCnt", &ObjectRefIndexValue::RefCnt))
TW_JSON_EXTERN(ObjectRefIndexValue)

// CreateTime in RFC 3339; a stored "{}" reads as the zero time, before any cut-off.
struct UncontrolledObjectValue {
  common::jsoncodec::Time CreateTime;
  friend bool operator==(const UncontrolledObjectValue&, const UncontrolledObjectValue&) = default;
};
TW_JSON_RECORD(UncontrolledObjectValue, Field("CreateTime", &UncontrolledObjectValue::CreateTime))
TW_JSON_EXTERN(UncontrolledObjectValue)

TW_REPO_KIND(ObjectRefIndex, kObjectRefIndexSlot)
TW_REPO_KIND(UncontrolledObject, kUncontrolledObjectSlot)

ObjectRefIndexKey ObjectRefIndexKeyOf(const TenantInfo& t, std::string_view bucketID,
                                      std::string_view objectID);
UncontrolledObjectKey UncontrolledObjectKeyOf(const TenantInfo& t, std::string_view bucketID,
                                              std::string_view objectID);
// The prefix of every mark of every tenant.
UncontrolledObjectKey AllUncontrolledObjects();

}  // namespace taskweave::function_repository::storage
