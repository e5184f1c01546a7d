/*
 * Decides from an entry's name and external attributes whether it is acceptable. ValidEntry
 * fetches both from libzip and passes them to the two pure checks, and both have to agree.
 */
#include "pkg/common/ziputil/entry.h"

#include <sys/stat.h>
#include <zip.h>

#include "pkg/common/utils/utils.h"

namespace taskweave::common::ziputil {

bool ValidEntryName(std::string_view name, std::int64_t maxDepth) {
  if (name.empty() || name.front() == '/' || name.find("~/") != std::string_view::npos) {
    return false;
  }
  if (name.find('\0') != std::string_view::npos || name.find('\\') != std::string_view::npos) {
    return false;
  }
  // Splitting on "/" keeps empty parts, so "a//c" counts as 3 and fails a maxDepth of 2.
  auto parts = utils::SplitView(name, "/");
  if (static_cast<std::int64_t>(parts.size()) > maxDepth) return false;
  for (auto p : parts) {
    if (p == "..") return false;
  }
  return true;
}

bool PlainEntryType(std::uint8_t opsys, std::uint32_t attributes) {
  if (opsys != ZIP_OPSYS_UNIX) return true;
  // The Unix mode sits in the upper 16 bits. A mode without type bits, such as 0644, gives 0 and
  // passes.
  const std::uint32_t type = (attributes >> 16) & S_IFMT;
  return type == 0 || type == S_IFREG || type == S_IFDIR;
}

bool ValidEntry(::zip* archive, std::uint64_t index, std::int64_t maxDepth) {
  const char* raw = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
  if (raw == nullptr) return false;
  const std::string_view name(raw);
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  // Attributes that cannot be read refuse the entry.
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attr) != 0) return false;
  return PlainEntryType(opsys, attr) && ValidEntryName(name, maxDepth);
}

}  // namespace taskweave::common::ziputil
