// The answer codes that the bus exchanges with other modules (the ErrorCode enumeration of the
// wire schema), as plain integers so that code without the generated messages can use them.
#pragma once

#include <cstdint>

namespace taskweave::functionbus::common {

inline constexpr std::int32_t ERR_NONE = 0;
inline constexpr std::int32_t ERR_PARAM_INVALID = 1001;
inline constexpr std::int32_t ERR_RESOURCE_NOT_ENOUGH = 1002;
inline constexpr std::int32_t ERR_INSTANCE_NOT_FOUND = 1003;
inline constexpr std::int32_t ERR_INSTANCE_DUPLICATED = 1004;
inline constexpr std::int32_t ERR_INVOKE_RATE_LIMITED = 1005;
inline constexpr std::int32_t ERR_USER_CODE_LOAD = 2001;
inline constexpr std::int32_t ERR_USER_FUNCTION_EXCEPTION = 2002;
inline constexpr std::int32_t ERR_REQUEST_BETWEEN_RUNTIME_BUS = 3001;
inline constexpr std::int32_t ERR_INNER_COMMUNICATION = 3002;
inline constexpr std::int32_t ERR_INNER_SYSTEM_ERROR = 3003;

}  // namespace taskweave::functionbus::common
