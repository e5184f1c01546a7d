// The FunctionStatus table (slot 11): one status record per function version, at the key parts
// of its version record. The repository creates it {"Status":"unavailable","InstanceNum":0}
// and deletes it with the version; the worker manager rewrites it in place at a key it builds
// without METADATA_PREFIX and with an empty product id, so the two share a record only when
// both are empty. Members are read in any order and unknown members ignored.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/common/jsoncodec/record.h"
#include "pkg/function-repository/storage/table.h"

namespace taskweave::function_repository::storage {

struct FunctionStatusValue {
  std::string Status;
  std::int64_t InstanceNum = 0;
  friend bool operator==(const FunctionStatusValue&, const FunctionStatusValue&) = default;
};
TW_JSON_RECORD(FunctionStatusValue, Field("Status", &FunctionStatusValue::Status),
               Field("InstanceNum", &FunctionStatusValue::InstanceNum))
TW_JSON_EXTERN(FunctionStatusValue)

TW_REPO_KIND(FunctionStatus, kFunctionStatusSlot)

}  // namespace taskweave::function_repository::storage
