#include "pkg/common/utils/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

namespace taskweave::common::utils {
namespace {

// "open /x: permission denied": the reason as the system words it, first letter lowered.
Error SysError(const char* op, const std::string& path, int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error(std::string(op) + " " + path + ": " + text);
}

// Closes the descriptor on every way out.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads until the end of the file into buf (a string or a SecretBuffer of the file's size plus
// one byte, so that the end is seen without a second buffer); grow(buf) replaces a full buffer
// by a larger one holding the same bytes. Returns the number of bytes read.
template <class Buf, class Grow>
Result<std::size_t> ReadAll(int fd, const std::string& path, Buf& buf, Grow grow) {
  std::size_t n = 0;
  for (;;) {
    if (n == buf.size()) grow(buf, n);
    ssize_t got = ::read(fd, buf.data() + n, buf.size() - n);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", path, errno));
    }
    if (got == 0) return n;
    n += static_cast<std::size_t>(got);
  }
}

// The size to read a file into: its length plus one byte (files without a length, as in
// /proc, report 0 and start with a small buffer).
Result<std::size_t> InitialSize(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(SysError("read", path, errno));
  const std::size_t size = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  return size + (size == 0 ? 512 : 1);
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return Fail(SysError("open", path, errno));
  auto size = InitialSize(f.fd, path);
  if (!size) return Fail(size.error());
  std::string out(*size, '\0');
  auto n = ReadAll(f.fd, path, out, [](std::string& b, std::size_t) { b.resize(b.size() * 2); });
  if (!n) return Fail(n.error());
  out.resize(*n);
  return out;
}

Result<SecretBuffer> ReadSecretFile(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return Fail(SysError("open", path, errno));
  auto size = InitialSize(f.fd, path);
  if (!size) return Fail(size.error());
  SecretBuffer out(*size);
  auto n = ReadAll(f.fd, path, out, [](SecretBuffer& b, std::size_t used) {
    SecretBuffer larger(b.size() * 2);
    std::memcpy(larger.data(), b.data(), used);
    b = std::move(larger);  // the old buffer is wiped
  });
  if (!n) return Fail(n.error());
  out.Shrink(*n);
  return out;
}

}  // namespace taskweave::common::utils
