// Plain TCP sockets for the framed link: resolving "host:port", listening and dialling with
// the platform's error texts ("dial tcp 127.0.0.1:1: connect: connection refused"). Sockets are
// close-on-exec (runtime managers start child processes) and have Nagle's delay switched off.
#pragma once

#include <string>
#include <string_view>

#include "pkg/common/result/result.h"

namespace taskweave::common::tcpmsg::internal {

// A listening socket on the address; the error names the operation "listen".
Result<int> ListenTCP(std::string_view address);
// A connected socket; the error names the operation "dial".
Result<int> DialTCP(std::string_view address);
// Switches off Nagle's delay: requests and replies are small and latency-bound.
void SetNoDelay(int fd);

}  // namespace taskweave::common::tcpmsg::internal
