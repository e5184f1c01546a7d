// SecretBuffer: the owning buffer for secrets (keys, passwords, deciphered values). Its bytes
// are wiped when it is destroyed, moved from or emptied, and it never grows, so no copy of the
// secret is left behind in a freed block. Cleanse is the one wipe of the code base: unlike a
// plain store before a free, the optimiser cannot drop it.
// A SecretBuffer is a plain value with one owner: not copyable, movable, not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace taskweave::common::utils {

// Sets n bytes at p to zero; never optimised away.
void Cleanse(void* p, std::size_t n);
// Zeroes the whole storage of s (also the part past its size) and empties it.
void Cleanse(std::string& s);

class SecretBuffer {
 public:
  SecretBuffer() = default;
  // size zero bytes, to be filled through data().
  explicit SecretBuffer(std::size_t size) : s_(size, '\0') {}
  // A copy of bytes.
  explicit SecretBuffer(std::string_view bytes) : s_(bytes) {}
  explicit SecretBuffer(const char* bytes) : s_(bytes) {}
  // Takes over the storage of bytes and wipes whatever stays behind in it.
  explicit SecretBuffer(std::string&& bytes) noexcept;
  SecretBuffer(SecretBuffer&& other) noexcept;
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  ~SecretBuffer() { Cleanse(s_); }

  char* data() { return s_.data(); }
  const char* data() const { return s_.data(); }
  std::size_t size() const { return s_.size(); }
  bool empty() const { return s_.empty(); }
  std::string_view view() const { return s_; }
  std::span<const std::uint8_t> bytes() const {
    return {reinterpret_cast<const std::uint8_t*>(s_.data()), s_.size()};
  }
  // For interfaces that take a string; the reference is valid while the buffer is unchanged.
  const std::string& str() const { return s_; }

  // Shortens the content to n bytes (no reallocation); the cut bytes are wiped.
  void Shrink(std::size_t n);
  // Wipes and empties.
  void Clear() { Cleanse(s_); }

  friend bool operator==(const SecretBuffer& a, std::string_view b) { return a.view() == b; }

 private:
  std::string s_;
};

}  // namespace taskweave::common::utils
