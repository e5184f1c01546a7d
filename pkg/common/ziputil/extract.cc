/*
 * Extracts one archive entry to disk. The entry's name is decoded to UTF-8 and joined to the
 * target directory, and the result is checked to lie inside it. Directories then go to MkdirAll,
 * while files are streamed in chunks that are checked against the declared size and the caller's
 * budget before they are written. The budget is shared by reference, so a caller that passes the
 * same one for each entry limits the whole archive. Once the output file has been created, a
 * failure removes it again.
 */
#include "pkg/common/ziputil/extract.h"

#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/utils/gopath.h"
#include "pkg/common/utils/unique_fd.h"

namespace taskweave::common::ziputil {
namespace {

constexpr std::size_t kCopyChunk = 64 * 1024;

std::string Errno(int err) { return std::strerror(err); }

// write may take fewer bytes than it was given, so the loop goes on from where it stopped. An
// interrupted call is simply repeated.
Status WriteAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail("write file error: " + Errno(errno));
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return Ok();
}

}  // namespace

Result<std::string> DecodeGB18030(std::string_view raw) {
  bool ascii = true;
  // ASCII bytes mean the same in GB18030 and UTF-8, so a pure ASCII name is returned without
  // opening a converter.
  for (unsigned char c : raw) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return std::string(raw);
  iconv_t cd = ::iconv_open("UTF-8", "GB18030");
  if (cd == reinterpret_cast<iconv_t>(-1)) return Fail("iconv GB18030: " + Errno(errno));
  // A character takes at least one byte of input and at most four bytes of UTF-8, so four times
  // the input is always enough room.
  std::string out(raw.size() * 4 + 4, '\0');
  std::string in(raw);
  char* inp = in.data();
  std::size_t inLeft = in.size();
  char* outp = out.data();
  std::size_t outLeft = out.size();
  std::size_t rc = ::iconv(cd, &inp, &inLeft, &outp, &outLeft);
  ::iconv_close(cd);
  // A sequence cut off at the end of the name is an error too, not only a wrong byte in the
  // middle.
  if (rc == static_cast<std::size_t>(-1) || inLeft != 0) {
    return Fail(gofmt::Sprintf("invalid GB18030 name %q", std::string(raw)));
  }
  out.resize(out.size() - outLeft);
  return out;
}

// Walks the path from the top: for "/a/b" it handles "/a" and then "/a/b". Existing directories
// keep the mode they have; only those made here get the given one.
Status MkdirAll(const std::string& path, mode_t mode) {
  std::string clean = utils::CleanPath(path);
  if (clean.empty() || clean.front() != '/') return Fail("not an absolute path: " + path);
  std::size_t pos = 1;
  while (true) {
    std::size_t slash = clean.find('/', pos);
    std::string prefix = slash == std::string::npos ? clean : clean.substr(0, slash);
    struct stat st {};
    // lstat does not follow links, so a link that points to a directory is refused as not being
    // one.
    if (::lstat(prefix.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Fail(gofmt::Sprintf("mkdir %s: not a directory", prefix));
    } else if (errno == ENOENT) {
      if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
        return Fail(gofmt::Sprintf("mkdir %s: %s", prefix, Errno(errno)));
      }
      // mkdir masks the mode with the umask, so the exact mode has to be set afterwards.
      if (::chmod(prefix.c_str(), mode) != 0) {
        return Fail(gofmt::Sprintf("chmod %s: %s", prefix, Errno(errno)));
      }
    } else {
      return Fail(gofmt::Sprintf("stat %s: %s", prefix, Errno(errno)));
    }
    if (slash == std::string::npos) return Ok();
    pos = slash + 1;
  }
}

Result<ExtractResult> ExtractZipFile(::zip* archive, std::uint64_t index,
                                     const std::string& targetDir, ByteBudget& budget,
                                     ExtractModes modes, std::string* skipReason) {
  const char* rawName = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
  if (rawName == nullptr) {
    return Fail(
        gofmt::Sprintf("failed to read the name of entry %d: %s", index, zip_strerror(archive)));
  }
  auto name = DecodeGB18030(rawName);
  if (!name) return Fail(name.error());
  const std::string root = utils::CleanPath(targetDir);
  // Cleaning resolves ".." before the check: with root "/t/out" the name "../up.txt" becomes
  // "/t/up.txt", which no longer starts with the root.
  const std::string target = utils::CleanPath(root + "/" + *name);
  // The prefix alone is not enough: "/t/outx" starts with "/t/out", but the next character is not
  // a slash. The length test comes first, so a target equal to the root is refused and the index
  // stays in range.
  if (target.size() <= root.size() + 1 || target.compare(0, root.size(), root) != 0 ||
      target[root.size()] != '/') {
    return Fail(gofmt::Sprintf("zip file targetFilePath [%s] is invalid", *name));
  }
  struct stat st {};
  // A link with a missing target also counts as existing, because lstat looks at the link itself.
  if (::lstat(target.c_str(), &st) == 0) {
    if (skipReason) *skipReason = gofmt::Sprintf("file %s already exists", target);
    return ExtractResult::kSkipped;
  }
  const bool isDir = !name->empty() && name->back() == '/';
  if (isDir) {
    if (auto s = MkdirAll(target, modes.dir); !s) return Fail(s.error());
    return ExtractResult::kWritten;
  }
  // The entry's declared size bounds what is written for it.
  std::int64_t declared = std::numeric_limits<std::int64_t>::max();
  zip_stat_t zs;
  zip_stat_init(&zs);
  // Without a stored size the limit stays at the largest int64, and only the budget applies. The
  // comparison keeps a huge unsigned size from turning negative in the cast.
  if (zip_stat_index(archive, index, 0, &zs) == 0 && (zs.valid & ZIP_STAT_SIZE) != 0 &&
      zs.size <= static_cast<zip_uint64_t>(declared)) {
    declared = static_cast<std::int64_t>(zs.size);
  }
  // Opened before anything is created, so an entry that libzip cannot open leaves no directory or
  // file behind. It is skipped, not failed.
  zip_file_t* zf = zip_fopen_index(archive, index, 0);
  if (zf == nullptr) {
    if (skipReason) {
      *skipReason = gofmt::Sprintf("failed to open entry %s: %s", *name, zip_strerror(archive));
    }
    return ExtractResult::kSkipped;
  }
  struct ZipFileCloser {
    zip_file_t* f;
    ~ZipFileCloser() { zip_fclose(f); }
  } closer{zf};
  if (auto s = MkdirAll(utils::DirPath(target), modes.dir); !s) return Fail(s.error());
  utils::UniqueFd fd(
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, modes.file));
  if (fd.Get() < 0) {
    // Something appeared at the target after the lstat above; the outcome is the same skip.
    if (errno == EEXIST) {
      if (skipReason) *skipReason = gofmt::Sprintf("file %s already exists", target);
      return ExtractResult::kSkipped;
    }
    return Fail(gofmt::Sprintf("open file %s error: %s", target, Errno(errno)));
  }
  // Used only after this call has created the file, so it cannot delete one that was there before.
  // Callers build the error first, because unlink may change errno.
  auto failAndRemove = [&](Error e) -> Result<ExtractResult> {
    ::unlink(target.c_str());
    return Fail(std::move(e));
  };
  if (::fchmod(fd.Get(), modes.file) != 0) {
    return failAndRemove(Error(gofmt::Sprintf("chmod %s: %s", target, Errno(errno))));
  }
  std::vector<char> buf(kCopyChunk);
  std::int64_t written = 0;
  while (true) {
    zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
    if (n < 0) {
      return failAndRemove(
          Error(gofmt::Sprintf("read entry %s error: %s", *name, zip_file_strerror(zf))));
    }
    if (n == 0) break;
    // Checked before the write, so no byte beyond either limit reaches the disk: with 10 bytes
    // declared, a first chunk of 4000 fails at once. Subtracting instead of adding avoids
    // overflow.
    if (n > declared - written || n > budget.remaining) {
      return failAndRemove(
          Error(gofmt::Sprintf("unzip file size is out of range %d", budget.limitMB)));
    }
    written += n;
    // Bytes already counted are not given back when the file is removed later.
    budget.remaining -= n;
    if (auto s = WriteAll(fd.Get(), buf.data(), static_cast<std::size_t>(n)); !s) {
      return failAndRemove(s.error());
    }
  }
  // Closed explicitly because a file system may report a write error only at close.
  if (int err = fd.Reset(); err != 0) {
    return failAndRemove(Error(gofmt::Sprintf("close file %s error: %s", target, Errno(err))));
  }
  return ExtractResult::kWritten;
}

}  // namespace taskweave::common::ziputil
