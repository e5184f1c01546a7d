/*
 * Reads entry names straight from a ZIP file's central directory, without libzip. It finds the end
 * record near the end of the file, takes the entry count and the directory's place from it or from
 * its ZIP64 counterpart, and then walks the headers one by one. The numbers in the file are
 * checked against the file size, the directory's bounds and the caller's limit before they are
 * used to allocate or to move on. One broken header fails the whole call; no partial list is
 * returned.
 */
#include "pkg/common/ziputil/names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "pkg/common/utils/unique_fd.h"

namespace taskweave::common::ziputil {
namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kEnd64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kEnd64Signature = 0x06064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kEnd64LocatorSize = 20;
constexpr std::size_t kEnd64Size = 56;
constexpr std::size_t kCentralSize = 46;
// The comment's length is a 16-bit field, so the end record starts at most this far plus its own
// size before the end.
constexpr std::size_t kMaxComment = 65535;

// Reads n bytes, lowest first: 50 4b 05 06 gives 0x06054b50. At most 8 bytes fit in the result.
std::uint64_t Le(const unsigned char* p, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Succeeds only when all n bytes were read; reaching the end of the file early is a failure. It
// uses pread, so the file position plays no part.
bool ReadAt(int fd, std::uint64_t offset, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    const ssize_t r = ::pread(fd, p, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    offset += static_cast<std::uint64_t>(r);
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

Error Malformed() { return Error("zip: not a valid zip file"); }

}  // namespace

Result<std::vector<std::string>> StoredEntryNames(const std::string& path,
                                                  std::uint64_t maxEntries) {
  utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) return Fail(Error("open " + path + ": " + std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Fail(Error("stat " + path + ": " + std::strerror(errno)));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < kEndSize) return Fail(Malformed());

  // The end record is the last one whose signature is found in the tail of the file.
  const std::uint64_t tailSize = std::min<std::uint64_t>(size, kEndSize + kMaxComment);
  std::vector<unsigned char> tail(tailSize);
  if (!ReadAt(fd.Get(), size - tailSize, tail.data(), tail.size())) return Fail(Malformed());
  std::optional<std::size_t> endAt;
  // Starts 22 bytes before the end, so a match has its whole fixed part inside the buffer. With a
  // tail of exactly 22 bytes, i starts at 1 and only position 0 is tested.
  for (std::size_t i = tail.size() - kEndSize + 1; i-- > 0;) {
    if (Le(&tail[i], 4) == kEndSignature) {
      endAt = i;
      break;
    }
  }
  if (!endAt) return Fail(Malformed());
  const unsigned char* end = &tail[*endAt];
  std::uint64_t entries = Le(end + 10, 2);
  std::uint64_t dirSize = Le(end + 12, 4);
  std::uint64_t dirOffset = Le(end + 16, 4);
  const std::uint64_t endOffset = size - tailSize + *endAt;
  // A ZIP64 locator, when there is one, sits directly before the end record, and the 64-bit values
  // it leads to replace those read above. No locator is fine, but one that points to something
  // else is an error.
  if (endOffset >= kEnd64LocatorSize) {
    unsigned char loc[kEnd64LocatorSize];
    if (ReadAt(fd.Get(), endOffset - kEnd64LocatorSize, loc, sizeof loc) &&
        Le(loc, 4) == kEnd64LocatorSignature) {
      unsigned char end64[kEnd64Size];
      if (!ReadAt(fd.Get(), Le(loc + 8, 8), end64, sizeof end64) ||
          Le(end64, 4) != kEnd64Signature) {
        return Fail(Malformed());
      }
      entries = Le(end64 + 32, 8);
      dirSize = Le(end64 + 40, 8);
      dirOffset = Le(end64 + 48, 8);
    }
  }
  // The subtraction is done only once dirOffset is known to be within the file, so it cannot wrap,
  // as a sum of two 64-bit values could. The count is limited before reserve, so a false one
  // cannot cause a huge allocation.
  if (entries > maxEntries || dirOffset > size || dirSize > size - dirOffset) {
    return Fail(Malformed());
  }

  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(entries));
  std::uint64_t at = dirOffset;
  for (std::uint64_t i = 0; i < entries; ++i) {
    unsigned char h[kCentralSize];
    // The whole fixed header has to lie inside the directory, not merely inside the file.
    if (at + kCentralSize > dirOffset + dirSize || !ReadAt(fd.Get(), at, h, sizeof h) ||
        Le(h, 4) != kCentralSignature) {
      return Fail(Malformed());
    }
    const std::uint64_t nameLen = Le(h + 28, 2);
    // Name, extra field and comment follow the fixed part. With lengths 5, 0 and 0, the next
    // header is 46 + 5 = 51 bytes further on.
    const std::uint64_t rest = nameLen + Le(h + 30, 2) + Le(h + 32, 2);
    if (at + kCentralSize + rest > dirOffset + dirSize) return Fail(Malformed());
    // Built from a length and not from a C string, so a NUL inside the name is kept.
    std::string name(static_cast<std::size_t>(nameLen), '\0');
    if (!ReadAt(fd.Get(), at + kCentralSize, name.data(), name.size())) return Fail(Malformed());
    names.push_back(std::move(name));
    at += kCentralSize + rest;
  }
  return names;
}

}  // namespace taskweave::common::ziputil
