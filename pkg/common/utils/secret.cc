#include "pkg/common/utils/secret.h"

#include <openssl/crypto.h>

#include <utility>

namespace taskweave::common::utils {

void Cleanse(void* p, std::size_t n) {
  if (p != nullptr && n > 0) OPENSSL_cleanse(p, n);
}

void Cleanse(std::string& s) {
  // Resizing up to the capacity never reallocates and makes the whole storage addressable,
  // including a short string's inline buffer.
  s.resize(s.capacity());
  Cleanse(s.data(), s.size());
  s.clear();
}

SecretBuffer::SecretBuffer(std::string&& bytes) noexcept : s_(std::move(bytes)) { Cleanse(bytes); }

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept : s_(std::move(other.s_)) {
  Cleanse(other.s_);
}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  if (this != &other) {
    Cleanse(s_);
    s_ = std::move(other.s_);
    Cleanse(other.s_);
  }
  return *this;
}

void SecretBuffer::Shrink(std::size_t n) {
  if (n >= s_.size()) return;
  Cleanse(s_.data() + n, s_.size() - n);
  s_.resize(n);
}

}  // namespace taskweave::common::utils
