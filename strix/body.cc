/*
 * Reads body data from files through POSIX descriptors and limits how much of a stream is handed
 * out. FileReader owns one descriptor from Open until Close or destruction. readerWrapper sits on
 * top of a reader and counts bytes against totalCount, and reopenFileReaderWrapper gives a fresh
 * reader at the same starting offset.
 */
#include "strix/body.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "strix/log.h"

namespace taskweave::strix {
namespace {

Error PathError(std::string_view op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

}  // namespace

Result<std::unique_ptr<FileReader>> FileReader::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  return std::unique_ptr<FileReader>(new FileReader(fd, path));
}

FileReader::~FileReader() { (void)Close(); }

Result<std::size_t> FileReader::Read(std::span<char> buf) {
  if (fd_ < 0) return Fail(Error("read " + path_ + ": file already closed"));
  // A read interrupted by a signal before any data arrived is repeated; a result of 0 for a
  // non-empty buffer means end of file.
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Fail(PathError("read", path_, errno));
  }
}

Status FileReader::Close() {
  if (fd_ < 0) return Ok();
  const int fd = fd_;
  // Cleared before closing, so a second Close, or the destructor after it, does nothing and cannot
  // close a number the system has since reused.
  fd_ = -1;
  if (::close(fd) != 0) return Fail(PathError("close", path_, errno));
  return Ok();
}

Status FileReader::Seek(std::int64_t offset) {
  if (fd_ < 0) return Fail(Error("seek " + path_ + ": file already closed"));
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
    return Fail(PathError("seek", path_, errno));
  }
  return Ok();
}

Result<std::int64_t> FileReader::Size() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return Fail(PathError("stat", path_, errno));
  return static_cast<std::int64_t>(st.st_size);
}

Result<std::size_t> readerWrapper::Read(std::span<char> buf) {
  if (totalCount == 0) return std::size_t{0};
  // A negative total means no limit, and these reads are not counted.
  if (totalCount < 0) return reader->Read(buf);
  const std::int64_t remaining = totalCount - readedCount;
  if (remaining <= 0 || buf.empty()) return std::size_t{0};
  // Never ask the stream for more than the limit: what lies beyond it stays unread.
  const auto want = static_cast<std::size_t>(
      std::min<std::int64_t>(remaining, static_cast<std::int64_t>(buf.size())));
  // With a total of 10, 8 bytes already read and a 4096-byte buffer, this asks for 2.
  auto n = reader->Read(buf.first(want));
  if (!n) return n;
  readedCount += static_cast<std::int64_t>(*n);
  return *n;
}

Status readerWrapper::seek() {
  if (auto* bytes = dynamic_cast<BytesReader*>(reader.get())) {
    bytes->Seek(0);
  } else if (auto* file = dynamic_cast<FileReader*>(reader.get())) {
    if (Status st = file->Seek(0); !st) return st;
  }
  // The count restarts with the position; otherwise a fully read body would look exhausted on the
  // next pass.
  readedCount = 0;
  return Ok();
}

Result<std::shared_ptr<fileReaderWrapper>> reopenFileReaderWrapper(const fileReaderWrapper& old) {
  auto file = FileReader::Open(old.filePath);
  if (!file) return Fail(std::move(file).error());
  // The new descriptor starts at offset 0, so it is moved to the old wrapper's mark.
  if (Status st = (*file)->Seek(old.mark); !st) {
    // A close failure is only logged, so the caller still receives the seek error that caused it.
    if (Status closed = (*file)->Close(); !closed) {
      doLog(Level::kWarn, "Failed to close with reason: %v", closed.error());
    }
    return Fail(std::move(st).error());
  }
  auto fresh = std::make_shared<fileReaderWrapper>(std::shared_ptr<FileReader>(std::move(*file)),
                                                   old.filePath, old.totalCount, old.mark);
  return fresh;
}

}  // namespace taskweave::strix
