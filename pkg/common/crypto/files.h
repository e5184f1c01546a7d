// The file reader of package utils under the name the crypto callers know.
#pragma once

#include <string>

#include "pkg/common/result/result.h"
#include "pkg/common/utils/file.h"

namespace taskweave::common::crypto {

// The whole content of the file ("open /x: no such file or directory" and the like on failure).
inline Result<std::string> ReadFile(const std::string& path) {
  return common::utils::ReadFile(path);
}

}  // namespace taskweave::common::crypto
