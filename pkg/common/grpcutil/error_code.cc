/*
 * Looks the number up in the generated enum first, because ErrorCode_Name gives an empty string
 * for values it does not know.
 */
#include "pkg/common/grpcutil/error_code.h"

#include "common.pb.h"

namespace taskweave::common::grpcutil {

std::string ErrorCodeName(std::int32_t code) {
  if (!::common::ErrorCode_IsValid(code)) {
    return std::to_string(code);
  }
  return ::common::ErrorCode_Name(static_cast<::common::ErrorCode>(code));
}

}  // namespace taskweave::common::grpcutil
