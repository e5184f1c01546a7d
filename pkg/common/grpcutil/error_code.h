// Text forms of the shared result codes (`common.ErrorCode`).
#pragma once

#include <cstdint>
#include <string>

namespace taskweave::common::grpcutil {

// The code's name ("ERR_INSTANCE_NOT_FOUND"); a value outside the table (for example one sent by
// a newer runtime) shows as its decimal number ("4242").
std::string ErrorCodeName(std::int32_t code);

}  // namespace taskweave::common::grpcutil
