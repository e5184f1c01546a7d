// ZIP archives for tests, written with libzip: entries with a name, content and an optional
// Unix file mode (kept in the external attributes), and a raw patch of one name byte in both
// the local and the central header (for names libzip would not write, such as one holding NUL).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/common/result/result.h"

namespace taskweave::test::support::zipfile {

struct Entry {
  Entry(std::string n, std::string c = {}, std::optional<std::uint32_t> mode = std::nullopt)
      : name(std::move(n)), content(std::move(c)), unixMode(mode) {}
  std::string name;  // a trailing "/" makes a directory entry
  std::string content;
  std::optional<std::uint32_t> unixMode;  // st_mode bits (type and permissions)
};

// Writes the archive to path (replaced when it exists).
Status Write(const std::string& path, const std::vector<Entry>& entries);
// The archive's bytes.
Result<std::string> Bytes(const std::vector<Entry>& entries);
// Replaces every occurrence of byte `from` in the stored names with `to`.
Status PatchNameBytes(const std::string& path, char from, char to);

}  // namespace taskweave::test::support::zipfile
