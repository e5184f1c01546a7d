// Helpers of the worker shared by its deployers, runtime kinds and agent: the runtime address,
// random runtime IDs and the directories of a deployment (archive entries are extracted by
// common::ziputil::ExtractZipFile).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "pkg/common/result/result.h"
#include "pkg/common/utils/utils.h"

namespace taskweave::worker::utils {

// "%s:%d" of POD_IP (or "127.0.0.1" when unset or empty) and the port.
std::string GetRuntimeAddress(std::int32_t port,
                              const common::utils::EnvLookup& getenv = common::utils::GetEnv);

// Fills the span with random bytes; the number of bytes it could write.
using RandomSource = std::function<std::size_t(std::span<std::uint8_t>)>;
// The secure random source of the process.
std::size_t SecureRandom(std::span<std::uint8_t> out);

// n below 1: empty text. Otherwise n random bytes in lower-case hexadecimal, cut to n
// characters. A short read fails with "generate random ID length %d, expect %d".
Result<std::string> GenRandID(int n, const RandomSource& random = SecureRandom);

// Creates path and its missing parents with mode exactly 0755 (independent of the umask).
// An existing component must be a directory (not a link).
Status MkdirAll0755(const std::string& path);

}  // namespace taskweave::worker::utils
