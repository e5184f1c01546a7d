#include "pkg/worker/utils/utils.h"

#include <fcntl.h>
#include <iconv.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/utils/gopath.h"
#include "pkg/common/utils/unique_fd.h"

namespace taskweave::worker::utils {
namespace {

namespace gofmt = common::gofmt;

constexpr mode_t kMode = 0755;
constexpr std::size_t kCopyChunk = 64 * 1024;

std::string Errno(int err) { return std::strerror(err); }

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

std::string GetRuntimeAddress(std::int32_t port, const common::utils::EnvLookup& getenv) {
  std::string ip = getenv("POD_IP");
  if (ip.empty()) ip = "127.0.0.1";
  return gofmt::Sprintf("%s:%d", ip, port);
}

std::size_t SecureRandom(std::span<std::uint8_t> out) {
  if (out.empty()) return 0;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return 0;
  return out.size();
}

Result<std::string> GenRandID(int n, const RandomSource& random) {
  if (n < 1) return std::string();
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(n));
  std::size_t got = random(buf);
  if (got != buf.size()) {
    return Fail(gofmt::Sprintf("generate random ID length %d, expect %d", got, n));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(buf.size() * 2);
  for (auto b : buf) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 0xf]);
  }
  hex.resize(static_cast<std::size_t>(n));
  return hex;
}

Result<std::string> DecodeGB18030(std::string_view raw) {
  bool ascii = true;
  for (unsigned char c : raw) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return std::string(raw);
  iconv_t cd = ::iconv_open("UTF-8", "GB18030");
  if (cd == reinterpret_cast<iconv_t>(-1)) return Fail("iconv GB18030: " + Errno(errno));
  std::string out(raw.size() * 4 + 4, '\0');
  std::string in(raw);
  char* inp = in.data();
  std::size_t inLeft = in.size();
  char* outp = out.data();
  std::size_t outLeft = out.size();
  std::size_t rc = ::iconv(cd, &inp, &inLeft, &outp, &outLeft);
  ::iconv_close(cd);
  if (rc == static_cast<std::size_t>(-1) || inLeft != 0) {
    return Fail(gofmt::Sprintf("invalid GB18030 name %q", std::string(raw)));
  }
  out.resize(out.size() - outLeft);
  return out;
}

Status MkdirAll0755(const std::string& path) {
  std::string clean = common::utils::CleanPath(path);
  if (clean.empty() || clean.front() != '/') return Fail("not an absolute path: " + path);
  std::size_t pos = 1;
  while (true) {
    std::size_t slash = clean.find('/', pos);
    std::string prefix = slash == std::string::npos ? clean : clean.substr(0, slash);
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Fail(gofmt::Sprintf("mkdir %s: not a directory", prefix));
    } else if (errno == ENOENT) {
      if (::mkdir(prefix.c_str(), kMode) != 0 && errno != EEXIST) {
        return Fail(gofmt::Sprintf("mkdir %s: %s", prefix, Errno(errno)));
      }
      if (::chmod(prefix.c_str(), kMode) != 0) {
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
                                     std::string* skipReason) {
  const char* rawName = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
  if (rawName == nullptr) {
    return Fail(
        gofmt::Sprintf("failed to read the name of entry %d: %s", index, zip_strerror(archive)));
  }
  auto name = DecodeGB18030(rawName);
  if (!name) return Fail(name.error());
  const std::string root = common::utils::CleanPath(targetDir);
  const std::string target = common::utils::CleanPath(root + "/" + *name);
  if (target.size() <= root.size() + 1 || target.compare(0, root.size(), root) != 0 ||
      target[root.size()] != '/') {
    return Fail(gofmt::Sprintf("zip file targetFilePath [%s] is invalid", *name));
  }
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) {
    if (skipReason) *skipReason = gofmt::Sprintf("file %s already exists", target);
    return ExtractResult::kSkipped;
  }
  const bool isDir = !name->empty() && name->back() == '/';
  if (isDir) {
    if (auto s = MkdirAll0755(target); !s) return Fail(s.error());
    return ExtractResult::kWritten;
  }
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
  if (auto s = MkdirAll0755(common::utils::DirPath(target)); !s) return Fail(s.error());
  common::utils::UniqueFd fd(
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kMode));
  if (fd.Get() < 0) {
    if (errno == EEXIST) {
      if (skipReason) *skipReason = gofmt::Sprintf("file %s already exists", target);
      return ExtractResult::kSkipped;
    }
    return Fail(gofmt::Sprintf("open file %s error: %s", target, Errno(errno)));
  }
  auto failAndRemove = [&](Error e) -> Result<ExtractResult> {
    ::unlink(target.c_str());
    return Fail(std::move(e));
  };
  if (::fchmod(fd.Get(), kMode) != 0) {
    return failAndRemove(Error(gofmt::Sprintf("chmod %s: %s", target, Errno(errno))));
  }
  std::vector<char> buf(kCopyChunk);
  while (true) {
    zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
    if (n < 0) {
      return failAndRemove(
          Error(gofmt::Sprintf("read entry %s error: %s", *name, zip_file_strerror(zf))));
    }
    if (n == 0) break;
    if (n > budget.remaining) {
      return failAndRemove(
          Error(gofmt::Sprintf("unzip file size is out of range %d", budget.limitMB)));
    }
    budget.remaining -= n;
    if (auto s = WriteAll(fd.Get(), buf.data(), static_cast<std::size_t>(n)); !s) {
      return failAndRemove(s.error());
    }
  }
  if (int err = fd.Reset(); err != 0) {
    return failAndRemove(Error(gofmt::Sprintf("close file %s error: %s", target, Errno(err))));
  }
  return ExtractResult::kWritten;
}

}  // namespace taskweave::worker::utils
