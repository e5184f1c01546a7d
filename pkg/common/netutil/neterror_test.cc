/*
 * Compares the exact texts of the network error helpers, then the address texts for IPv4, IPv6 and
 * an unusable descriptor.
 */
#include "pkg/common/netutil/neterror.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cerrno>

namespace taskweave::common::netutil {
namespace {

TEST(NetErrorTest, Texts) {
  // Both strings are built when the array is initialised, so the loop below only compares them.
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {ErrnoText(ECONNREFUSED), "connection refused"},
      {ErrnoText(EADDRINUSE), "address already in use"},
      {ErrnoText(ECONNRESET), "connection reset by peer"},
      {ErrnoText(EPIPE), "broken pipe"},
      {ErrnoText(EAGAIN), "resource temporarily unavailable"},
      {ErrnoText(ETIMEDOUT), "connection timed out"},
      {ErrnoText(99999), "errno 99999"},
      {SyscallErrorText("bind", EADDRINUSE), "bind: address already in use"},
      {OpErrorText("dial", "tcp", "", "127.0.0.1:1", SyscallErrorText("connect", ECONNREFUSED)),
       "dial tcp 127.0.0.1:1: connect: connection refused"},
      {OpErrorText("read", "tcp", "127.0.0.1:5000", "127.0.0.1:6379", kTimeoutText),
       "read tcp 127.0.0.1:5000->127.0.0.1:6379: i/o timeout"},
      {OpErrorText("dial", "tcp", "", "", "lookup x: no such host"),
       "dial tcp: lookup x: no such host"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(NetErrorTest, SockaddrText) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  // The port field is in network byte order; on a little-endian host, leaving out htons would make
  // 31530 (0x7B2A) print as 10875 (0x2A7B).
  in.sin_port = htons(31530);
  ::inet_pton(AF_INET, "127.0.0.1", &in.sin_addr);
  EXPECT_EQ(SockaddrText(reinterpret_cast<sockaddr*>(&in), sizeof in), "127.0.0.1:31530");
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(80);
  ::inet_pton(AF_INET6, "::1", &in6.sin6_addr);
  EXPECT_EQ(SockaddrText(reinterpret_cast<sockaddr*>(&in6), sizeof in6), "[::1]:80");
  ::inet_pton(AF_INET6, "::ffff:10.0.0.1", &in6.sin6_addr);
  // An IPv4-mapped IPv6 address prints as plain IPv4 without brackets, although the family is
  // still AF_INET6; port 80 remains from the case above.
  EXPECT_EQ(SockaddrText(reinterpret_cast<sockaddr*>(&in6), sizeof in6), "10.0.0.1:80");
  // -1 is never an open descriptor, so no address can be read.
  EXPECT_EQ(LocalAddrText(-1), "");
}

}  // namespace
}  // namespace taskweave::common::netutil
