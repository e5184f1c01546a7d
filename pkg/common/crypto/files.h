// File reading with the error texts the system reports ("open /x: no such file or directory").
#pragma once

#include <string>

#include "pkg/common/result/result.h"

namespace taskweave::common::crypto {

// The whole content of the file.
Result<std::string> ReadFile(const std::string& path);

}  // namespace taskweave::common::crypto
