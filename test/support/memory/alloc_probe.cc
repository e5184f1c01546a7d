/*
 * Counts the binary's operator new calls and searches blocks for a marker as they are freed. The
 * replaced operators at the end go through Allocate and AllocateNoThrow, which update the
 * counters, and the sized deletes go through Scan. A FreedBlockWatch publishes its marker in
 * globals, which Scan reads on whichever thread frees memory.
 */
#include "test/support/memory/alloc_probe.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace taskweave::test::support::memory {
namespace {

thread_local std::uint64_t threadAllocations = 0;
thread_local std::uint64_t threadBytes = 0;
std::atomic<std::uint64_t> processAllocations{0};

std::atomic<const char*> marker{nullptr};
std::size_t markerLen = 0;  // written before marker is published
std::atomic<std::size_t> hits{0};

void* Allocate(std::size_t n) {
  ++threadAllocations;
  threadBytes += n;
  processAllocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failure here, so a request for 0 bytes
  // takes 1 while threadBytes grows by 0.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* AllocateNoThrow(std::size_t n) noexcept {
  ++threadAllocations;
  threadBytes += n;
  processAllocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n == 0 ? 1 : n);
}

void Scan(const void* p, std::size_t n) {
  // The acquire pairs with the release store in the constructor of FreedBlockWatch: a thread that
  // sees the marker also sees the length written before it.
  const char* m = marker.load(std::memory_order_acquire);
  if (m == nullptr || p == nullptr || n < markerLen) return;
  if (::memmem(p, n, m, markerLen) != nullptr) hits.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

std::uint64_t ThreadAllocations() { return threadAllocations; }
std::uint64_t ThreadAllocatedBytes() { return threadBytes; }
std::uint64_t ProcessAllocations() { return processAllocations.load(std::memory_order_relaxed); }

FreedBlockWatch::FreedBlockWatch(std::string m) : marker_(std::move(m)) {
  hits.store(0);
  markerLen = marker_.size();
  marker.store(marker_.c_str(), std::memory_order_release);
}

// Disarms before marker_ itself is destroyed; otherwise freeing that string's own buffer could
// count as a hit.
FreedBlockWatch::~FreedBlockWatch() { marker.store(nullptr, std::memory_order_release); }

std::size_t FreedBlockWatch::Hits() const { return hits.load(); }

}  // namespace taskweave::test::support::memory

namespace probe = taskweave::test::support::memory;

void* operator new(std::size_t n) { return probe::Allocate(n); }
void* operator new[](std::size_t n) { return probe::Allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return probe::AllocateNoThrow(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return probe::AllocateNoThrow(n);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t n) noexcept {
  // The scan has to come before free, while the block's bytes may still be read.
  probe::Scan(p, n);
  std::free(p);
}
void operator delete[](void* p, std::size_t n) noexcept {
  probe::Scan(p, n);
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
