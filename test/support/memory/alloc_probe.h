// AllocProbe: replaces the global operator new and delete of the binary that links it (they go
// to malloc and free) so that tests and benchmarks can count the allocations of the calling
// thread and their bytes, and look for secret bytes left behind in freed blocks. Only the sized
// deletes that std::allocator uses are scanned. One FreedBlockWatch may be armed at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace taskweave::test::support::memory {

// Number of operator-new allocations made on the calling thread so far.
std::uint64_t ThreadAllocations();
// Bytes asked of operator new on the calling thread so far.
std::uint64_t ThreadAllocatedBytes();
// Number of operator-new allocations made by all threads so far.
std::uint64_t ProcessAllocations();

// While it lives, every freed block that holds the marker is counted.
class FreedBlockWatch {
 public:
  explicit FreedBlockWatch(std::string marker);
  ~FreedBlockWatch();
  FreedBlockWatch(const FreedBlockWatch&) = delete;
  FreedBlockWatch& operator=(const FreedBlockWatch&) = delete;

  // Freed blocks that held the marker since the watch was armed.
  std::size_t Hits() const;

 private:
  std::string marker_;
};

}  // namespace taskweave::test::support::memory
