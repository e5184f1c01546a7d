// PBKDF2 (RFC 8018) over a caller-chosen HMAC hash.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

namespace taskweave::zeb_adapt::pbkdf2 {

// The hash constructor, e.g. EVP_sha1 or EVP_sha256.
using HashFunc = const EVP_MD* (*)();

// keyLen bytes derived from password and salt; an iteration count below 2 runs one round.
// Empty when the derivation cannot run.
std::string Key(std::string_view password, std::string_view salt, int iter, size_t keyLen,
                HashFunc hash);

}  // namespace taskweave::zeb_adapt::pbkdf2
