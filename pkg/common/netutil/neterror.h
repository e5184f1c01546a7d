// Network error texts in the form the platform's peers print them: the errno wording in lower
// case ("connection refused"), the failed system call before it ("connect: connection refused")
// and the operation, network and addresses before that
// ("dial tcp 127.0.0.1:1: connect: connection refused",
//  "read tcp 127.0.0.1:5000->127.0.0.1:6379: i/o timeout"). Pure functions.
#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>

namespace taskweave::common::netutil {

// The text of a deadline that passed during a network operation.
inline constexpr std::string_view kTimeoutText = "i/o timeout";
// The text of a stream that ended where more was expected.
inline constexpr std::string_view kEOFText = "EOF";
inline constexpr std::string_view kUnexpectedEOFText = "unexpected EOF";

// "connection refused" for ECONNREFUSED; "errno N" for a number the C library does not know.
std::string ErrnoText(int err);
// "connect: connection refused".
std::string SyscallErrorText(std::string_view syscall, int err);
// "op net [source->]addr: err"; empty parts are left out with their separator.
std::string OpErrorText(std::string_view op, std::string_view net, std::string_view source,
                        std::string_view addr, std::string_view err);
// "127.0.0.1:80", "[::1]:80"; "" for an address family other than IPv4 and IPv6.
std::string SockaddrText(const sockaddr* addr, socklen_t len);
// The local or the remote address of a socket as SockaddrText; "" when it cannot be read.
std::string LocalAddrText(int fd);
std::string RemoteAddrText(int fd);

}  // namespace taskweave::common::netutil
