// The intake of a package into an exclusive temporary file and the checks of its central
// directory.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "pkg/common/concurrency/timer_service.h"
#include "pkg/common/crypto/hex.h"
#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/ziputil/entry.h"
#include "pkg/common/ziputil/names.h"
#include "pkg/function-repository/pkgstore/pkgstore.h"

namespace taskweave::function_repository::pkgstore {
namespace {

using common::gofmt::Sprintf;

// Takes a package from a byte stream into a temporary file, hashing the bytes on the way, and
// returns it as a Package once its zip directory has passed the checks. The order is fixed: size
// limit, file creation, copy under a timer, close, archive checks, handover. Until the handover a
// TempFile guard deletes the file on every early return. Afterwards the ZipPackage answers for it:
// Close deletes it, and Move passes the path and that duty to the caller.
constexpr std::size_t kChunk = 256 * 1024;
constexpr const char* kTempFilePrefix = "function-repository";

const common::logger::FormatLogger& ZipLog() { return common::logger::GetLogger(); }

// A non-empty fileName_ means that the package still owns a file on disk.
class ZipPackage final : public Package {
 public:
  ZipPackage(std::string name, std::string fileName, std::string signature, std::int64_t size)
      : name_(std::move(name)),
        fileName_(std::move(fileName)),
        signature_(std::move(signature)),
        size_(size) {}
  // Destruction does not remove the file, so an owner must call Close or Move first.
  ~ZipPackage() override = default;

  // Can be called repeatedly. A file that is already gone counts as deleted, and after any other
  // failure the name is kept so that the call can be retried.
  Status Close() override {
    if (fileName_.empty()) return Ok();
    if (::unlink(fileName_.c_str()) != 0 && errno != ENOENT) {
      ZipLog().Errorf("failed to delete temporary file %s", fileName_);
      return Fail(kZipFileError, Sprintf("failed to delete temporary file %s", fileName_));
    }
    fileName_.clear();
    return Ok();
  }
  std::string FileName() const override { return fileName_; }
  std::string Move() override {
    std::string f = std::move(fileName_);
    // A moved-from string has unspecified contents, so it is cleared explicitly; otherwise a later
    // Close might try to unlink a path that now belongs to the caller.
    fileName_.clear();
    return f;
  }
  std::string Name() const override { return name_; }
  std::string Signature() const override { return signature_; }
  std::int64_t Size() const override { return size_; }

 private:
  std::string name_;
  std::string fileName_;
  std::string signature_;
  std::int64_t size_;
};

// A temporary file that is removed unless released.
struct TempFile {
  // Set back to -1 after an explicit close, so that the destructor does not close a number the
  // process may have reused.
  int fd = -1;
  std::string path;
  bool keep = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

// Tries up to 100 random names, and only a name collision leads to another try. The guard is
// filled in on success alone, so it never unlinks a file that was not created here.
Status CreateTempFile(const std::string& dir, TempFile& out) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::uint64_t r = 0;
    if (!SecureRandomBytes(std::span(reinterpret_cast<std::uint8_t*>(&r), sizeof r))) break;
    std::string path = dir;
    // "/tmp" and "/tmp/" give the same result, while an empty directory means the root.
    if (path.empty() || path.back() != '/') path += '/';
    // The remainder keeps at most ten digits: 12345678901 becomes 2345678901.
    path += kTempFilePrefix + std::to_string(r % 10000000000ULL);
    // O_EXCL makes the call fail if the name exists, even as a symbolic link, so an existing file
    // is never overwritten. Mode 0600 limits access to the owner.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      out.fd = fd;
      out.path = std::move(path);
      return Ok();
    }
    if (errno != EEXIST) break;
  }
  return Fail(kTempFileError, "failed to create temp file");
}

// The SHA-256 of the bytes that pass, checked against the intake's timer before each chunk.
class PackageWriter {
 public:
  PackageWriter() : md_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(md_, EVP_sha256(), nullptr); }
  ~PackageWriter() { EVP_MD_CTX_free(md_); }
  PackageWriter(const PackageWriter&) = delete;
  PackageWriter& operator=(const PackageWriter&) = delete;

  // Shared with the timer's callback, so a callback that runs late still finds a live flag after
  // the writer is gone.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);

  // The flag is looked at between chunks, so a timeout takes effect once the current read returns.
  // That chunk is neither hashed nor written.
  Status Write(const char* data, std::size_t n) {
    if (stop->load(std::memory_order_acquire)) {
      return Fail(kWriteTimeout, "timeout while writing a package");
    }
    EVP_DigestUpdate(md_, data, n);
    return Ok();
  }
  // Finishes the digest, so it may be called once, after the last Write. The 32 bytes give 64 hex
  // characters.
  std::string Hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md_, out, &len);
    return common::crypto::EncodeHex(std::string_view(reinterpret_cast<const char*>(out), len));
  }

 private:
  EVP_MD_CTX* md_;
};

// One write may take fewer bytes than asked: with 10 to go and 4 accepted, the loop continues with
// the remaining 6. An interrupted call is repeated.
Status WriteAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string("write: ") + std::strerror(errno));
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return Ok();
}

// Copies exactly size bytes; the number written is reported through *written.
Status Copy(ByteStream& stream, int fd, std::int64_t size, PackageWriter& writer,
            std::int64_t* written) {
  // The extra byte keeps the buffer non-empty when size is 0. A size of 600000 is read in pieces
  // of at most 262144, 262144 and 75712 bytes.
  std::vector<char> buf(static_cast<std::size_t>(std::min<std::int64_t>(size, kChunk)) + 1);
  while (*written < size) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::int64_t>(size - *written, kChunk));
    auto n = stream.Read(std::span(buf.data(), want));
    if (!n) return Fail(std::move(n.error()));
    // The stream ended before the declared size. Bytes beyond that size are never requested, so
    // they go unnoticed.
    if (*n == 0) return Fail("unexpected EOF");
    if (auto st = writer.Write(buf.data(), *n); !st) return st;
    if (auto st = WriteAll(fd, buf.data(), *n); !st) return st;
    *written += static_cast<std::int64_t>(*n);
  }
  return Ok();
}

std::string ZipErrorText(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  // Copied into a string before the error object that may own the text is released.
  std::string text = zip_error_strerror(&e);
  zip_error_fini(&e);
  return text;
}

// Nothing is unpacked; the checks rest on the sizes and names the archive declares.
Status CheckArchive(const std::string& path, const ZipLimits& limits) {
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (z == nullptr) return Fail(kZipFileError, ZipErrorText(code));
  struct Closer {
    zip_t* z;
    // Closes the archive on every return without writing anything back.
    ~Closer() { zip_discard(z); }
  } closer{z};
  const zip_int64_t count = zip_get_num_entries(z, 0);
  if (count < 0) return Fail(kZipFileError, zip_strerror(z));
  // Tested before the names are read, so the limit also bounds the work that follows.
  if (count > limits.maxZipFileCount) {
    return Fail(kZipFileCountExceeded,
                Sprintf("zip file count [%v] is larger than %v", count, limits.maxZipFileCount));
  }
  // libzip shows a NUL in a stored name as a space: the stored names are judged as well.
  auto stored = common::ziputil::StoredEntryNames(path, static_cast<std::uint64_t>(count));
  if (!stored) return Fail(kZipFileError, stored.error().Text());
  // The loop below uses one index for both lists, so their lengths must agree.
  if (stored->size() != static_cast<std::size_t>(count)) {
    return Fail(kZipFileError, "zip: not a valid zip file");
  }
  std::uint64_t sum = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto idx = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, idx, ZIP_FL_ENC_RAW, &st) != 0)
      return Fail(kZipFileError, zip_strerror(z));
    if ((st.valid & ZIP_STAT_SIZE) != 0) sum += st.size;
    // Tested after each entry: with a limit of 100, sizes 60 and 50 fail at the second. Refusing
    // any single size above INT64_MAX also catches additions that could wrap the unsigned sum.
    if (sum > static_cast<std::uint64_t>(limits.maxZipFileUnzipSize) ||
        ((st.valid & ZIP_STAT_SIZE) != 0 && st.size > static_cast<std::uint64_t>(INT64_MAX))) {
      return Fail(kZipUnzipSizeExceeded,
                  Sprintf("zip file unzip size is larger than %v", limits.maxZipFileUnzipSize));
    }
    const std::string& storedName = (*stored)[static_cast<std::size_t>(i)];
    if (storedName.find('\0') != std::string::npos ||
        !common::ziputil::ValidEntry(z, idx, limits.maxZipFileDepth)) {
      return Fail(kZipFilePathInvalid, Sprintf("zip file path [%s] is invalid", storedName));
    }
  }
  return Ok();
}

class ZipPackageBuilder final : public PackageBuilder {
 public:
  explicit ZipPackageBuilder(ZipLimits limits) : limits_(std::move(limits)) {}

  Result<std::unique_ptr<Package>> NewPackage(server::Context&, std::string_view name,
                                              ByteStream& stream, std::int64_t size) override {
    if (size > limits_.maxZipFileSize) {
      return Fail(kZipFileSizeExceeded,
                  Sprintf("zip file size [%d] is larger than %d", size, limits_.maxZipFileSize));
    }
    // A negative size must not reach Copy, where it would turn into a huge buffer length.
    if (size < 0) return Fail(kTempFileError, "failed to write temp file");
    TempFile tmp;
    if (auto st = CreateTempFile(limits_.tempFileDir, tmp); !st) return Fail(std::move(st.error()));

    PackageWriter writer;
    // The timer covers only the copy and is stopped before the archive is checked.
    auto timer = common::concurrency::TimerService::Default().After(
        limits_.maxZipFileTimeout, [stop = writer.stop] { stop->store(true); });
    std::int64_t written = 0;
    auto copied = Copy(stream, tmp.fd, size, writer, &written);
    timer.Stop();
    if (!copied) {
      // A timeout keeps its own code. Other copy failures, read errors and short streams included,
      // become kTempFileError, with the detail in the log.
      if (copied.error().Code() == kWriteTimeout) {
        ZipLog().Errorf(
            "failed to read a package file as meeting a timeout, where the function name is %s",
            name);
        return Fail(std::move(copied.error()));
      }
      ZipLog().Errorf("failed to write temp file: %s, written=%d, n=%d", copied.error().Text(),
                      written, size);
      return Fail(kTempFileError, "failed to write temp file");
    }
    // Closed by hand because close can report a delayed write error, which the destructor would
    // ignore.
    if (::close(tmp.fd) != 0) {
      tmp.fd = -1;
      ZipLog().Errorf("failed to write temp file: %s, written=%d, n=%d", std::strerror(errno),
                      written, size);
      return Fail(kTempFileError, "failed to write temp file");
    }
    tmp.fd = -1;
    if (auto st = CheckArchive(tmp.path, limits_); !st) {
      ZipLog().Errorf("zip file %s is not valid: %s", name, st.error().Text());
      return Fail(std::move(st.error()));
    }
    // From here the guard leaves the file alone, and the package made next is responsible for it.
    tmp.keep = true;
    return std::unique_ptr<Package>(
        std::make_unique<ZipPackage>(std::string(name), tmp.path, writer.Hex(), size));
  }

 private:
  ZipLimits limits_;
};

}  // namespace

// Hands out the front of the data and drops it: 10 bytes read through a 4-byte buffer come as 4,
// 4, 2 and then 0, which Copy takes as the end.
Result<std::size_t> BytesStream::Read(std::span<char> buf) {
  const std::size_t n = std::min(buf.size(), data_.size());
  std::memcpy(buf.data(), data_.data(), n);
  data_.remove_prefix(n);
  return n;
}

std::shared_ptr<PackageBuilder> NewZipPackageBuilder(ZipLimits limits) {
  return std::make_shared<ZipPackageBuilder>(std::move(limits));
}

}  // namespace taskweave::function_repository::pkgstore
