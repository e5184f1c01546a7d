// Whole-file reads with the error texts the system reports: "open /x: no such file or
// directory", "open /x: permission denied", "read /x: is a directory" (the operation, the
// path and the system's own reason).
#pragma once

#include <string>

#include "pkg/common/result/result.h"
#include "pkg/common/utils/secret.h"

namespace taskweave::common::utils {

// The whole content of the file.
Result<std::string> ReadFile(const std::string& path);

// The whole content of a file that holds a secret (a key, a password), read into a buffer sized
// once from the file's size, so that no partial copy is left in a freed block. A file that
// grows while it is read still reads whole: the buffer is then replaced and the old one wiped.
Result<SecretBuffer> ReadSecretFile(const std::string& path);

}  // namespace taskweave::common::utils
