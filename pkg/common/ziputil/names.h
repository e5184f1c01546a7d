// The entry names of a ZIP archive's central directory as stored, byte for byte. libzip turns
// a NUL inside a stored name into a space, so a name check on libzip's names would pass a name
// that another reader of the same archive sees differently.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/common/result/result.h"

namespace taskweave::common::ziputil {

// The stored names of the archive at path, in central directory order (the order of libzip's
// indices). Reads at most maxEntries names; an archive whose directory cannot be walked, or
// that holds more entries, is an error.
Result<std::vector<std::string>> StoredEntryNames(const std::string& path,
                                                  std::uint64_t maxEntries);

}  // namespace taskweave::common::ziputil
