/*
 * Turns a "host:port" text into a listening or connected TCP descriptor, or into one error text
 * that names the operation. ListenTCP and DialTCP share a shape: Resolve yields a list of
 * candidate addresses, they are tried in list order, and the first to pass every step is returned
 * as a descriptor the caller must close. A candidate that fails part way is closed and skipped.
 * Only the first failure is kept, and it is reported when no candidate works.
 */
#include "pkg/common/tcpmsg/socket_util.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "pkg/common/netutil/neterror.h"
#include "pkg/common/utils/utils.h"

namespace taskweave::common::tcpmsg::internal {
namespace {

namespace netutil = taskweave::common::netutil;

// Owns the getaddrinfo list, so every return path of ListenTCP and DialTCP frees it.
struct Addrinfo {
  addrinfo* list = nullptr;
  ~Addrinfo() {
    if (list != nullptr) ::freeaddrinfo(list);
  }
};

// Resolves host:port; errors are texts after "op tcp: ".
Status Resolve(std::string_view address, bool passive, Addrinfo& out) {
  std::string host;
  std::string port;
  if (auto st = utils::SplitHostPort(address, host, port); !st) return st;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  if (port.empty()) port = "0";
  // A null host means the wildcard address when passive is set and the loopback address otherwise.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &out.list);
  if (rc == 0) return Ok();
  if (rc == EAI_SERVICE || rc == EAI_NONAME) {
    // With AI_NUMERICSERV a port such as "http" can fail with the same code as an unknown host, so
    // the digits decide: "http" gives "lookup tcp/http: unknown port", while "80" puts the blame
    // on the host.
    bool numericPort = !port.empty() && port.find_first_not_of("0123456789") == std::string::npos;
    if (!numericPort) return Fail("lookup tcp/" + port + ": unknown port");
    return Fail("lookup " + host + ": no such host");
  }
  if (rc == EAI_SYSTEM) return Fail("lookup " + host + ": " + netutil::ErrnoText(errno));
  return Fail("lookup " + host + ": " + ::gai_strerror(rc));
}

Error OpError(std::string_view op, const addrinfo* ai, std::string_view syscall, int err) {
  return Error(netutil::OpErrorText(op, "tcp", "",
                                    netutil::SockaddrText(ai->ai_addr, ai->ai_addrlen),
                                    netutil::SyscallErrorText(syscall, err)));
}

}  // namespace

void SetNoDelay(int fd) {
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Result<int> ListenTCP(std::string_view address) {
  Addrinfo ai;
  if (auto st = Resolve(address, true, ai); !st) {
    return Fail(netutil::OpErrorText("listen", "tcp", "", "", st.error().Text()));
  }
  std::optional<Error> first;
  for (const addrinfo* a = ai.list; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      if (!first) first = OpError("listen", a, "socket", errno);
      continue;
    }
    int one = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0) {
      // The error is built before close, which could overwrite errno.
      if (!first) first = OpError("listen", a, "bind", errno);
      ::close(fd);
      continue;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      if (!first) first = OpError("listen", a, "listen", errno);
      ::close(fd);
      continue;
    }
    return fd;
  }
  // The fallback text is reached only when the list held no address at all, since every failed
  // candidate sets first.
  return Fail(first ? *first : Error("listen tcp " + std::string(address) + ": no address"));
}

Result<int> DialTCP(std::string_view address) {
  Addrinfo ai;
  if (auto st = Resolve(address, false, ai); !st) {
    return Fail(netutil::OpErrorText("dial", "tcp", "", "", st.error().Text()));
  }
  std::optional<Error> first;
  for (const addrinfo* a = ai.list; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      if (!first) first = OpError("dial", a, "socket", errno);
      continue;
    }
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    int err = rc == 0 ? 0 : errno;
    // An interrupted connect must not simply be repeated: a second call could report EALREADY or
    // EISCONN instead of the real outcome.
    if (err == EINTR) {
      // The connection goes on in the background; wait for its outcome.
      pollfd p{fd, POLLOUT, 0};
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
      socklen_t len = sizeof err;
      // SO_ERROR replaces the EINTR in err with the final result, 0 when the connection was made.
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
    if (err != 0) {
      if (!first) first = OpError("dial", a, "connect", err);
      ::close(fd);
      continue;
    }
    SetNoDelay(fd);
    return fd;
  }
  return Fail(first ? *first : Error("dial tcp " + std::string(address) + ": no address"));
}

}  // namespace taskweave::common::tcpmsg::internal
