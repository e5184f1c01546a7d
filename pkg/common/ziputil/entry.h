// The one rule for ZIP entries that both the repository (when it takes a package in) and the
// worker (when it extracts one) apply, so that the repository stores only what the worker will
// extract. Names are judged as paths below a virtual archive root, never joined to a real path.
#pragma once

#include <cstdint>
#include <string_view>

struct zip;  // libzip's archive handle (zip_t)

namespace taskweave::common::ziputil {

// True when the entry name may be extracted: not empty, not absolute, no ".." segment, no "~/",
// no "\" and no NUL, and at most maxDepth "/"-separated parts (empty parts count, so the
// directory entry "a/b/" has 3).
bool ValidEntryName(std::string_view name, std::int64_t maxDepth);

// True when the entry's external attributes name a plain file or a directory: an entry made on
// a Unix host whose file type is a symbolic link, a device, a FIFO or a socket is refused.
// Entries of other hosts carry no Unix type and pass.
bool PlainEntryType(std::uint8_t opsys, std::uint32_t attributes);

// Both checks on entry index of an open archive, with the raw (undecoded) name.
bool ValidEntry(::zip* archive, std::uint64_t index, std::int64_t maxDepth);

}  // namespace taskweave::common::ziputil
