/*
 * Keeps a copy of secret bytes in a mapping of its own, which Wipe zeroes and gives back. If mmap
 * fails, the object stays empty and View() returns nothing.
 */
#include "pkg/runtime-manager/process/locked_secret.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "pkg/common/logger/log.h"
#include "pkg/common/utils/secret.h"

namespace taskweave::runtime_manager::process {

namespace {
std::atomic<bool> warned{false};
void WarnOnce(const char* what) {
  // The exchange lets a single warning through per process, whichever call failed.
  if (!warned.exchange(true)) {
    common::logger::GetLogger().Warnf("secret memory: %s failed: %s", what, std::strerror(errno));
  }
}
}  // namespace

LockedSecret::LockedSecret(std::string_view bytes) {
  if (bytes.empty()) return;
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages: with 4096-byte pages, 5000 bytes give 9095 / 4096 * 4096 = 8192.
  mapped_ = (bytes.size() + page - 1) / page * page;
  void* p = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    WarnOnce("mmap");
    mapped_ = 0;
    return;
  }
  // Both calls precede the copy, so the pages are prepared before they hold the secret.
  if (::madvise(p, mapped_, MADV_DONTDUMP) != 0) WarnOnce("madvise");
  if (::mlock(p, mapped_) != 0) WarnOnce("mlock");
  data_ = static_cast<char*>(p);
  std::memcpy(data_, bytes.data(), bytes.size());
  size_ = bytes.size();
}

void LockedSecret::Wipe() {
  if (data_ == nullptr) return;
  // Must come first, while the pages are still locked and mapped.
  common::utils::Cleanse(data_, mapped_);
  (void)::munlock(data_, mapped_);
  (void)::munmap(data_, mapped_);
  data_ = nullptr;
  size_ = mapped_ = 0;
}

}  // namespace taskweave::runtime_manager::process
