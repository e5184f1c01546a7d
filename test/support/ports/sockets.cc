/*
 * Finds and inspects this process's own sockets for tests. The refusing port is a socket that is
 * bound but never put into the listening state, so it works only while the returned struct keeps
 * its descriptor open. The lookups walk the process's open descriptors and compare address texts,
 * and the descriptor they yield can be passed on to the keep-alive query.
 */
#include "test/support/ports/sockets.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <functional>

#include "pkg/common/netutil/neterror.h"

namespace taskweave::test::support::ports {

std::string RefusingPort::Address() const { return "127.0.0.1:" + std::to_string(port); }

Result<RefusingPort> BindRefusingPort() {
  RefusingPort p;
  p.fd = common::utils::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (p.fd.Get() < 0) return Fail(std::string("socket: ") + std::strerror(errno));
  // The port stays 0 in the zeroed address, so the kernel picks a free one; getsockname then
  // writes the chosen port back into `a`.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(p.fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(p.fd.Get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return Fail(std::string("bind: ") + std::strerror(errno));
  }
  p.port = ntohs(a.sin_port);
  return p;
}

namespace {

// Tries every descriptor listed under /proc/self/fd. There is no early exit, so when several
// sockets match, the last one listed wins.
int FindOwnSocket(const std::function<bool(int)>& match) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* e = ::readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    // "." and ".." become 0 in atoi and drop out together with the standard streams; the
    // directory's own descriptor is skipped because closedir ends it.
    if (fd > 2 && fd != ::dirfd(dir) && match(fd)) found = fd;
  }
  ::closedir(dir);
  return found;
}

}  // namespace

int OwnSocketByLocal(const std::string& address) {
  return FindOwnSocket([&](int fd) { return common::netutil::LocalAddrText(fd) == address; });
}

int OwnSocketByRemote(const std::string& address) {
  return FindOwnSocket([&](int fd) { return common::netutil::RemoteAddrText(fd) == address; });
}

Result<KeepAlive> KeepAliveOf(int fd) {
  int on = 0;
  KeepAlive k;
  socklen_t len = sizeof(int);
  if (::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len) != 0 ||
      ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &k.idleSeconds, &len) != 0 ||
      ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &k.intervalSeconds, &len) != 0) {
    return Fail(std::string("getsockopt: ") + std::strerror(errno));
  }
  k.on = on != 0;
  return k;
}

}  // namespace taskweave::test::support::ports
