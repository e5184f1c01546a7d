/*
 * Builds error texts for network calls from errno values, operation names and socket addresses.
 * SyscallErrorText puts a call's name before the text of ErrnoText, and OpErrorText joins an
 * operation, its addresses and such a text into one line. The address functions yield an empty
 * string when there is nothing to show, and OpErrorText leaves empty parts out.
 */
#include "pkg/common/netutil/neterror.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cstring>

namespace taskweave::common::netutil {

std::string ErrnoText(int err) {
  char buf[128];
  // GNU strerror_r: returns a pointer to the text, which may or may not be buf.
  const char* text = ::strerror_r(err, buf, sizeof buf);
  std::string out = text != nullptr ? text : "";
  // A number the C library does not know is given as "errno 9999" instead of its "Unknown error"
  // text.
  if (out.empty() || out.rfind("Unknown error", 0) == 0) return "errno " + std::to_string(err);
  // The C library capitalises the first word; keep acronyms ("RFS specific error") as they are.
  if (std::isupper(static_cast<unsigned char>(out[0])) &&
      (out.size() < 2 || !std::isupper(static_cast<unsigned char>(out[1])))) {
    // Turns "Connection refused" into "connection refused".
    out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  }
  return out;
}

std::string SyscallErrorText(std::string_view syscall, int err) {
  std::string out(syscall);
  out += ": ";
  out += ErrnoText(err);
  return out;
}

std::string OpErrorText(std::string_view op, std::string_view net, std::string_view source,
                        std::string_view addr, std::string_view err) {
  std::string out(op);
  if (!net.empty()) out.append(" ").append(net);
  if (!source.empty()) out.append(" ").append(source);
  if (!addr.empty()) out.append(source.empty() ? " " : "->").append(addr);
  out.append(": ").append(err);
  return out;
}

std::string SockaddrText(const sockaddr* addr, socklen_t len) {
  // Sized for the longest IPv6 text, so IPv4 fits too.
  char host[INET6_ADDRSTRLEN];
  // The length is checked before the cast, so a truncated address is not read past its end. Ports
  // are stored in network byte order, hence ntohs.
  if (addr->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (addr->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      // Shown as the IPv4 address it carries.
      ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], host, sizeof host);
      return std::string(host) + ":" + std::to_string(ntohs(in6->sin6_port));
    }
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    // Brackets keep the port apart from the colons of the address, as in "[::1]:80".
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  // Other families, such as Unix sockets, and addresses that are too short have no text.
  return "";
}

std::string LocalAddrText(int fd) {
  // Large enough for an address of any family; getsockname replaces len with the actual size,
  // which SockaddrText then checks.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockaddrText(reinterpret_cast<sockaddr*>(&ss), len);
}

std::string RemoteAddrText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Fails for a socket that is not connected, for instance, and then yields an empty text.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockaddrText(reinterpret_cast<sockaddr*>(&ss), len);
}

}  // namespace taskweave::common::netutil
