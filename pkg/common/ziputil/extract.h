// The one extractor of archive entries: the worker uses it when it deploys a package, the
// repository when it unpacks one for analysis. Each caller gives the modes of what is created.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/common/result/result.h"

struct zip;  // libzip's archive handle (zip_t)

namespace taskweave::common::ziputil {

// Decodes GB18030 bytes into UTF-8 ("invalid GB18030 name %q" on a bad sequence).
Result<std::string> DecodeGB18030(std::string_view raw);

// The byte budget of one archive's extraction: written bytes are counted against it.
struct ByteBudget {
  std::int64_t remaining = 0;
  std::int64_t limitMB = 0;  // for the error text
};

// The modes of what the extraction creates, set exactly (independent of the umask).
struct ExtractModes {
  mode_t dir = 0755;
  mode_t file = 0755;
};

// What became of one entry.
enum class ExtractResult { kWritten, kSkipped };

// Writes entry `index` of the archive below targetDir (an absolute, clean path). The raw name is
// decoded as GB18030; the cleaned target must lie strictly inside targetDir. An existing target
// is skipped (kSkipped with the reason given through `skipReason`). Files are opened
// O_EXCL|O_NOFOLLOW, so nothing is written through a link; missing parents are created. Errors
// (the extraction fails): an undecodable or escaping name, a read, write or close failure, and
// "unzip file size is out of range %d" when an entry gives more bytes than its header declares
// or the budget runs out (the partial file is removed).
Result<ExtractResult> ExtractZipFile(::zip* archive, std::uint64_t index,
                                     const std::string& targetDir, ByteBudget& budget,
                                     ExtractModes modes, std::string* skipReason = nullptr);

// Creates path and its missing parents with exactly `mode`. An existing component must be a
// directory (not a link).
Status MkdirAll(const std::string& path, mode_t mode);

}  // namespace taskweave::common::ziputil
