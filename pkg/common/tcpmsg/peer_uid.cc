// The owner of the other end of a loopback TCP connection, from the kernel's socket table.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/common/netutil/neterror.h"
#include "pkg/common/tcpmsg/socket_conn.h"

namespace taskweave::common::tcpmsg {
namespace {

namespace netutil = taskweave::common::netutil;

bool IsLoopback(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
    // In a mapped address the IPv4 part takes bytes 12 to 15, so byte 12 is its first number.
    return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

// Fills a socket id side from an address.
void SetSide(const sockaddr_storage& ss, __be16& port, __be32 (&addr)[4]) {
  // Port and address are copied in network order, as the request wants them. IPv4 fills only
  // addr[0] and relies on the caller having zeroed the rest. The other branch assumes IPv6, which
  // the loopback check in LoopbackPeerUID ensures.
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    port = in->sin_port;
    addr[0] = in->sin_addr.s_addr;
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    port = in6->sin6_port;
    std::memcpy(addr, &in6->sin6_addr, sizeof addr);
  }
}

// Closes the netlink socket on every return path of LoopbackPeerUID.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<uid_t> LoopbackPeerUID(int fd) {
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t llen = sizeof local;
  socklen_t plen = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) {
    return Fail("peer credentials: " + netutil::ErrnoText(errno));
  }
  // Only a loopback peer has its socket on this same machine, where the kernel can look it up. The
  // families must agree because the request names just one.
  if (!IsLoopback(local) || !IsLoopback(peer) || local.ss_family != peer.ss_family) {
    return Fail(
        "peer credentials: " + netutil::SockaddrText(reinterpret_cast<sockaddr*>(&peer), plen) +
        " is not a loopback peer");
  }

  Fd nl{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (nl.fd < 0) return Fail("peer credentials: netlink: " + netutil::ErrnoText(errno));

  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without a dump flag the kernel looks up the one socket the id describes instead of listing
  // many.
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<__u8>(local.ss_family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  // One bit per TCP state, all set, so that the state does not narrow the lookup.
  msg.req.idiag_states = ~0u;
  // The peer's own socket: its source is our peer address, its destination our address.
  SetSide(peer, msg.req.id.idiag_sport, msg.req.id.idiag_src);
  SetSide(local, msg.req.id.idiag_dport, msg.req.id.idiag_dst);
  // The cookie would pin one particular socket; this value leaves the match to addresses and
  // ports.
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
      0) {
    return Fail("peer credentials: netlink: " + netutil::ErrnoText(errno));
  }
  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do {
    n = ::recv(nl.fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail("peer credentials: netlink: " + netutil::ErrnoText(errno));
  auto len = static_cast<unsigned int>(n);
  // NLMSG_NEXT also lowers len, so NLMSG_OK checks each header against the bytes still unread.
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      if (e->error == 0) continue;
      // The kernel sends errors as negative errno values, so -ENOENT is turned back into ENOENT
      // for its text.
      return Fail("peer credentials: " + netutil::ErrnoText(-e->error));
    }
    // The length must cover the whole record before idiag_uid is read from it.
    if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      return static_cast<uid_t>(d->idiag_uid);
    }
  }
  return Fail("peer credentials: the peer's socket was not found");
}

}  // namespace taskweave::common::tcpmsg
