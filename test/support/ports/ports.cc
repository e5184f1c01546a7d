#include "test/support/ports/ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

namespace taskweave::test::support::ports {

namespace {

constexpr int kBlockBase = 12000;
constexpr int kBlockSize = 64;
constexpr int kBlocks = 300;  // up to 31200, below the ephemeral range (32768 by default)

bool Bindable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

Result<std::unique_ptr<PortBlock>> PortBlock::Reserve(int count) {
  if (count <= 0 || count > kBlockSize) {
    return Fail("a port block holds 1 to " + std::to_string(kBlockSize) + " ports");
  }
  const std::string dir = "/tmp/tw-port-blocks";
  ::mkdir(dir.c_str(), 01777);
  ::chmod(dir.c_str(), 01777);
  // Start at a block that depends on the pid, so concurrent processes rarely probe the same one.
  const int start = static_cast<int>(::getpid()) % kBlocks;
  for (int i = 0; i < kBlocks; ++i) {
    const int block = (start + i) % kBlocks;
    const int first = kBlockBase + block * kBlockSize;
    const std::string path = dir + "/" + std::to_string(first) + ".lock";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    bool free = true;
    for (int p = first; p < first + count && free; ++p) free = Bindable(p);
    if (!free) {
      ::close(fd);
      continue;
    }
    return std::unique_ptr<PortBlock>(new PortBlock(first, fd));
  }
  return Fail("no free port block below the ephemeral range");
}

PortBlock::~PortBlock() { ::close(lockFd_); }

// Ports come from blocks this process holds for its lifetime, each handed out once: a port that
// a test names now and a child binds later cannot meanwhile go to another test process, nor
// serve as the source port of an outgoing connection (the ephemeral range lies above).
Result<int> FreePort() {
  static std::mutex mu;
  static auto* blocks = new std::vector<std::unique_ptr<PortBlock>>();  // held until exit
  static int next = 0;
  static int end = 0;
  std::lock_guard lock(mu);
  for (int tries = 0; tries < kBlocks; ++tries) {
    while (next < end) {
      const int port = next++;
      if (Bindable(port)) return port;
    }
    auto block = PortBlock::Reserve(1);
    if (!block) return Fail(block.error());
    next = (*block)->First();
    end = next + kBlockSize;
    blocks->push_back(std::move(*block));
  }
  return Fail("no free port below the ephemeral range");
}

}  // namespace taskweave::test::support::ports
