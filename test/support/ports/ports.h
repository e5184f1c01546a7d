// Loopback TCP ports for test servers.
#pragma once

#include <memory>

#include "pkg/common/result/result.h"

namespace taskweave::test::support::ports {

// A TCP port on 127.0.0.1 that nothing listens on at the time of the call, below the ephemeral
// range and never handed out twice, to this process or to another test process.
Result<int> FreePort();

// A block of consecutive ports below the kernel's ephemeral range, held by this process until
// the object is destroyed: neither FreePort callers nor outgoing connections are handed these
// ports, and other test processes reserving blocks skip it (an flock per block), so a server
// that reuses a port after a pause still finds it free.
class PortBlock {
 public:
  static Result<std::unique_ptr<PortBlock>> Reserve(int count);
  ~PortBlock();
  PortBlock(const PortBlock&) = delete;
  PortBlock& operator=(const PortBlock&) = delete;
  int First() const { return first_; }

 private:
  PortBlock(int first, int lockFd) : first_(first), lockFd_(lockFd) {}
  int first_;
  int lockFd_;
};

}  // namespace taskweave::test::support::ports
