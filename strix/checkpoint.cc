/*
 * POSIX file helpers for the resumable transfers. Failures become one text of operation, path and
 * system reason, except in the delete, which only logs. The header's checkpoint templates load and
 * save through the whole-file read and write, so each save replaces the previous record.
 */
#include "strix/checkpoint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace taskweave::strix {
namespace {

Error FileError(std::string_view op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

}  // namespace

Result<localFileStatus> statLocalFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(FileError("stat", path, errno));
  localFileStatus out;
  out.isDir = S_ISDIR(st.st_mode);
  out.size = static_cast<std::int64_t>(st.st_size);
  out.modTime = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  return out;
}

void removeFileLogged(const std::string& path, std::string_view message) {
  // A file already gone counts as removed, so repeating the cleanup logs nothing.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    doLog(Level::kWarn, message, FileError("remove", path, errno).Text());
  }
}

bool isClientRefusal(const Error& e) {
  // An error without a code counts as 0 and is no refusal; 404 is one, 503 is not.
  const int code = e.CodeOr(0);
  return code >= 400 && code < 500;
}

Result<std::string> readWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(FileError("open", path, errno));
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return Fail(FileError("read", path, err));
    }
  }
  ::close(fd);
  return out;
}

Status writeWholeFile(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(FileError("open", path, errno));
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail(FileError("write", path, err));
    }
    // A write may be partial: after 10 of 25 bytes, the next starts at offset 10 with 15 left.
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) return Fail(FileError("close", path, errno));
  return Ok();
}

}  // namespace taskweave::strix
