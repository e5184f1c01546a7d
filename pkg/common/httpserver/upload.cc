/*
 * Makes private temporary directories and files for uploads, and pumps a request body into a sink.
 * UploadDir::Create picks the base directory, NewFile opens numbered files inside the new one, and
 * each UploadFile owns its descriptor until Close or destruction. DrainBody keeps its state in a
 * shared Drain, which asks for the next piece only after the sink has accepted the last one.
 */
#include "pkg/common/httpserver/upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

namespace taskweave::common::httpserver {
namespace {

std::string Errno(std::string_view what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

}  // namespace

Result<UploadDir> UploadDir::Create(std::string_view base) {
  std::string root(base);
  if (root.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    root = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  // mkdtemp overwrites the six X characters in place, so the buffer must be writable; afterwards
  // pattern holds the real path.
  std::string pattern = root + "/upload-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return Fail(Errno("mkdtemp", pattern));
  UploadDir dir;
  dir.path_ = std::move(pattern);
  return dir;
}

UploadDir& UploadDir::operator=(UploadDir&& other) noexcept {
  if (this != &other) {
    this->~UploadDir();
    path_ = std::exchange(other.path_, {});
    next_ = other.next_;
  }
  return *this;
}

UploadDir::~UploadDir() {
  if (path_.empty()) return;
  // The error_code overload keeps a failed removal from throwing a filesystem_error out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  path_.clear();
}

Result<UploadFile> UploadDir::NewFile() {
  // The counter advances even when open fails, so this object does not try the same name twice.
  std::string path = path_ + "/part-" + std::to_string(next_++);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Errno("open", path));
  return UploadFile(fd, std::move(path));
}

UploadFile::UploadFile(UploadFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), size_(other.size_) {}

UploadFile& UploadFile::operator=(UploadFile&& other) noexcept {
  if (this != &other) {
    (void)Close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    size_ = other.size_;
  }
  return *this;
}

UploadFile::~UploadFile() { (void)Close(); }

Status UploadFile::Write(std::string_view piece) {
  if (fd_ < 0) return Fail("write " + path_ + ": file already closed");
  while (!piece.empty()) {
    // write may take only part of the piece: if 4096 of 10000 bytes go, the loop retries with the
    // remaining 5904.
    ssize_t n = ::write(fd_, piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errno("write", path_));
    }
    piece.remove_prefix(static_cast<std::size_t>(n));
    size_ += static_cast<std::uint64_t>(n);
  }
  return Ok();
}

Status UploadFile::Close() {
  if (fd_ < 0) return Ok();
  // Forgotten before closing, so a failed close is not repeated on a number the system may have
  // reused.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return Fail(Errno("close", path_));
  return Ok();
}

namespace {

struct Drain : std::enable_shared_from_this<Drain> {
  BodyReader reader;
  std::function<Status(std::string_view)> piece;
  std::function<void(Status)> done;

  void Next() {
    // The callback's shared pointer keeps this object alive while a read is pending.
    reader.Next([self = shared_from_this()](Result<std::string_view> r) { self->On(r); });
  }
  void On(const Result<std::string_view>& r) {
    if (!r) return Finish(Fail(r.error()));
    // An empty piece marks the end of the body.
    if (r->empty()) return Finish(Ok());
    if (Status st = piece(*r); !st) return Finish(std::move(st));
    Next();
  }
  void Finish(Status st) {
    auto d = std::exchange(done, nullptr);
    if (d) d(std::move(st));
  }
};

}  // namespace

void DrainBody(BodyReader reader, std::function<Status(std::string_view)> piece,
               std::function<void(Status)> done) {
  auto d = std::make_shared<Drain>();
  d->reader = std::move(reader);
  d->piece = std::move(piece);
  d->done = std::move(done);
  d->Next();
}

}  // namespace taskweave::common::httpserver
