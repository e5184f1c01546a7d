// Bytes kept out of swap and core dumps: page-aligned anonymous memory that is locked
// (mlock) and marked MADV_DONTDUMP, wiped and unmapped at destruction or Wipe(). Used for the
// TLS document a runtime may be restarted with. Not thread-safe; the owner serialises access.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace taskweave::runtime_manager::process {

class LockedSecret {
 public:
  // A copy of bytes; the lock and the dump exclusion are best effort (a failure is logged once).
  explicit LockedSecret(std::string_view bytes);
  ~LockedSecret() { Wipe(); }
  LockedSecret(const LockedSecret&) = delete;
  LockedSecret& operator=(const LockedSecret&) = delete;

  std::string_view View() const { return {data_, size_}; }
  // Overwrites the bytes with zeros and releases the pages; View() is empty afterwards.
  void Wipe();

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;
};

}  // namespace taskweave::runtime_manager::process
