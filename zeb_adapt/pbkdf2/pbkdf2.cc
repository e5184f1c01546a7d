/*
 * Derives key bytes through OpenSSL's PKCS5_PBKDF2_HMAC, raising low iteration counts to one.
 */
#include "zeb_adapt/pbkdf2/pbkdf2.h"

namespace taskweave::zeb_adapt::pbkdf2 {

std::string Key(std::string_view password, std::string_view salt, int iter, size_t keyLen,
                HashFunc hash) {
  std::string out(keyLen, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), iter < 2 ? 1 : iter, hash(),
                        static_cast<int>(keyLen),
                        reinterpret_cast<unsigned char*>(out.data())) != 1) {
    // Callers detect failure by the empty string, so a keyLen of 0 would look the same as a
    // failure.
    return "";
  }
  return out;
}

}  // namespace taskweave::zeb_adapt::pbkdf2
