// Helpers of the worker shared by its deployers, runtime kinds and agent: the runtime address,
// random runtime IDs and the safe extraction of one archive entry.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "pkg/common/result/result.h"
#include "pkg/common/utils/utils.h"

struct zip;  // libzip's archive handle (zip_t)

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

// Decodes GB18030 bytes into UTF-8 ("invalid GB18030 name %q" on a bad sequence).
Result<std::string> DecodeGB18030(std::string_view raw);

// The byte budget of one archive's extraction: written bytes are counted against it.
struct ByteBudget {
  std::int64_t remaining = 0;
  std::int64_t limitMB = 0;  // for the error text
};

// What became of one entry.
enum class ExtractResult { kWritten, kSkipped };

// Writes entry `index` of the archive below targetDir (an absolute, clean path). The raw name is
// decoded as GB18030; the cleaned target must lie strictly inside targetDir. An existing target
// is skipped (kSkipped with the reason logged by the caller through `skipReason`). Everything
// created gets mode exactly 0755; files are opened O_EXCL|O_NOFOLLOW, so nothing is written
// through a link. Errors (the deploy fails): an undecodable or escaping name, a read, write or
// close failure, and "unzip file size is out of range %d" when the budget runs out (the partial
// file is removed).
Result<ExtractResult> ExtractZipFile(::zip* archive, std::uint64_t index,
                                     const std::string& targetDir, ByteBudget& budget,
                                     std::string* skipReason = nullptr);

// Creates path and its missing parents with mode exactly 0755 (independent of the umask).
// An existing component must be a directory (not a link).
Status MkdirAll0755(const std::string& path);

}  // namespace taskweave::worker::utils
