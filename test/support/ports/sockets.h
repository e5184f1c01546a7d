// Looking at this process's own sockets in tests: a loopback port that refuses connections,
// the descriptor of a connection found by its address, and a socket's keep-alive settings.
#pragma once

#include <string>

#include "pkg/common/result/result.h"
#include "pkg/common/utils/unique_fd.h"

namespace taskweave::test::support::ports {

// A socket bound to a 127.0.0.1 port without listening: a connect to the port is refused, and
// no one else is given the port while this lives.
struct RefusingPort {
  common::utils::UniqueFd fd;
  int port = 0;
  // "127.0.0.1:<port>".
  std::string Address() const;
};
Result<RefusingPort> BindRefusingPort();

// The descriptor (not owned) of this process's socket whose local, or remote, address text is
// `address` ("127.0.0.1:5000"); -1 when there is none.
int OwnSocketByLocal(const std::string& address);
int OwnSocketByRemote(const std::string& address);

// SO_KEEPALIVE, TCP_KEEPIDLE and TCP_KEEPINTVL of a socket.
struct KeepAlive {
  bool on = false;
  int idleSeconds = 0;
  int intervalSeconds = 0;
};
Result<KeepAlive> KeepAliveOf(int fd);

}  // namespace taskweave::test::support::ports
