/*
 * Checks the key derivation against published vectors and pins how it treats iteration counts
 * below two. Results are compared as lower-case hexadecimal text.
 */
#include "zeb_adapt/pbkdf2/pbkdf2.h"

#include <gtest/gtest.h>

#include <string>

namespace taskweave::zeb_adapt::pbkdf2 {
namespace {

std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The unsigned loop variable keeps c >> 4 within 0 to 15; a negative char would index outside
  // the digits.
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Published PBKDF2 vectors (RFC 6070 for SHA-1, RFC 7914 section 11 for SHA-256).
TEST(Pbkdf2Test, KnownAnswers) {
  struct Case {
    const char* password;
    const char* salt;
    int iter;
    // In bytes, so want has twice as many characters: 20 gives 40. The 64-byte case needs two
    // SHA-256 blocks of 32 bytes.
    size_t len;
    HashFunc hash;
    const char* want;
  } cases[] = {
      {"password", "salt", 1, 20, EVP_sha1, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {"password", "salt", 2, 20, EVP_sha1, "ea600e44311f192490414fa62d3027f05da0c066"},
      {"password", "salt", 4096, 20, EVP_sha1, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      {"passwd", "salt", 1, 64, EVP_sha256,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
       "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(Key(c.password, c.salt, c.iter, c.len, c.hash)), c.want) << c.iter;
  }
}

TEST(Pbkdf2Test, IterationsBelowTwoRunOneRound) {
  std::string one = Key("p", "s", 1, 32, EVP_sha256);
  EXPECT_EQ(Key("p", "s", 0, 32, EVP_sha256), one);
  // A negative count must be raised to one as well, not only zero.
  EXPECT_EQ(Key("p", "s", -5, 32, EVP_sha256), one);
}

}  // namespace
}  // namespace taskweave::zeb_adapt::pbkdf2
