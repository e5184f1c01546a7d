/*
 * Exercises the value cipher from both sides: fixed vectors pin decryption independently of
 * Encrypt, and round trips then tie the two together. The failure tables start from a good value,
 * damage one part and compare the exact error text, so they also pin the order in which the checks
 * run. A further test watches freed memory for key and plain text while values are opened and
 * sealed. The hexadecimal decoder is tested at the end, because its messages pass through Encrypt
 * and Decrypt unchanged.
 */
#include "pkg/common/crypto/cipher.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/common/crypto/hex.h"
#include "test/support/memory/alloc_probe.h"

namespace taskweave::common::crypto {
namespace {

namespace probe = taskweave::test::support::memory;

constexpr const char* kKey256 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Published AES-GCM vectors without additional data: the value format is nonce ":" cipher+tag.
TEST(CipherTest, DecryptKnownAnswers) {
  const std::string plain =
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6"
      "b525b16aedf5aa0de657ba637b391aafd255";
  struct Case {
    const char* key;
    const char* sealed;
  } cases[] = {
      {"feffe9928665731c6d6a8f9467308308",
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac8"
       "4"
       "aa051ba30b396a0aac973d58e091473f59854d5c2af327cd64a62cf35abd2ba6fab4"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10568"
       "2"
       "8838c5f61e6393ba7a0abcc9f662898015adb094dac5d93471bdec1a502270e3cc6c"},
  };
  for (const auto& c : cases) {
    // The fixed nonce is 24 digits, or 12 bytes. The two keys of 32 and 64 digits select AES-128
    // and AES-256.
    std::string value = std::string("cafebabefacedbaddecaf888:") + c.sealed;
    auto bytes = DecryptByte(value, c.key);
    ASSERT_TRUE(bytes) << bytes.error().Text();
    EXPECT_EQ(EncodeHex(std::string(bytes->begin(), bytes->end())), plain);
  }
}

TEST(CipherTest, RoundTripWithFreshNonce) {
  auto a = Encrypt("secret value", kKey256);
  auto b = Encrypt("secret value", kKey256);
  ASSERT_TRUE(a && b);
  // Text and key are equal, so only the random nonce can make the values differ.
  EXPECT_NE(*a, *b);
  for (const auto& v : {*a, *b}) {
    ASSERT_EQ(v.find(':'), 24u) << v;
    // Nonce digits, colon, then two digits for each of the 12 text bytes and 16 tag bytes: 81
    // characters.
    EXPECT_EQ(v.size(), 24 + 1 + 2 * (12 + 16));
    EXPECT_EQ(v, EncodeHex(*DecodeHex(v.substr(0, 24))) + v.substr(24)) << "lower case";
    EXPECT_EQ(Decrypt(v, kKey256).value(), "secret value");
  }
  // Upper-case hexadecimal digits in the value and in the key decrypt alike.
  std::string upper = *a;
  // The cast matters because toupper is undefined for a negative char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string upperKey = kKey256;
  for (char& c : upperKey) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(Decrypt(upper, upperKey).value(), "secret value");
}

TEST(CipherTest, KeySizes) {
  // The 64, 48 and 32 digit keys decode to 32, 24 and 16 bytes, covering each AES variant in
  // GcmFor.
  struct Case {
    std::string key;
    std::string error;  // empty: works
  } cases[] = {
      {kKey256, ""},
      {std::string(kKey256).substr(0, 48), ""},
      {std::string(kKey256).substr(0, 32), ""},
      {"0011223344", "crypto/aes: invalid key size 5"},
      {"", "crypto/aes: invalid key size 0"},
      {"abc", "encoding/hex: odd length hex string"},
  };
  for (const auto& c : cases) {
    auto v = Encrypt("x", c.key);
    if (c.error.empty()) {
      ASSERT_TRUE(v) << c.key << ": " << v.error().Text();
      EXPECT_EQ(Decrypt(*v, c.key).value(), "x");
    } else {
      ASSERT_FALSE(v) << c.key;
      EXPECT_EQ(v.error().Text(), c.error);
      // Nonce and sealed part are one byte each and both too short, yet the key error must be the
      // one reported.
      EXPECT_EQ(Decrypt("00:00", c.key).error().Text(), c.error);
    }
  }
}

TEST(CipherTest, RawKeyWhenNotHexadecimal) {
  // 32 bytes that are not all hexadecimal digits are the AES-256 key themselves.
  std::string raw = "this key is thirty-two bytes!!!!";
  ASSERT_EQ(raw.size(), 32u);
  // Encrypt always decodes its key, so the raw bytes go in as hexadecimal. Decrypt gets the text
  // itself, whose spaces and exclamation marks keep it from being decoded, and both reach the same
  // 32 bytes.
  auto v = Encrypt("payload", EncodeHex(raw));
  ASSERT_TRUE(v);
  EXPECT_EQ(Decrypt(*v, raw).value(), "payload");
}

TEST(CipherTest, Failures) {
  auto good = Encrypt("payload", kKey256).value();
  std::string tampered = good;
  // Picks a digit that differs from the present one, so the last tag byte really changes.
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  std::string tamperedBody = good;
  // The sealed part starts at index 25, so index 30 is the second digit of the third cipher text
  // byte.
  tamperedBody[30] = tamperedBody[30] == 'a' ? 'b' : 'a';
  struct Case {
    std::string value;
    std::string error;
  } cases[] = {
      {"", "wrong cipher text"},
      {"00112233", "wrong cipher text"},
      {good + ":00", "wrong cipher text"},
      {"zz" + good.substr(2), "encoding/hex: invalid byte: U+007A 'z'"},
      {good.substr(0, 25) + "0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {good.substr(0, 26) + good.substr(27), "encoding/hex: odd length hex string"},
      {tampered, "cipher: message authentication failed"},
      {tamperedBody, "cipher: message authentication failed"},
      {good.substr(0, 25) + "00", "cipher: message authentication failed"},
      {"0011:" + good.substr(25), "crypto/cipher: incorrect nonce length given to GCM"},
  };
  // Each row passes the checks before the one it names. Dropping the digit at index 26 leaves an
  // odd count, while a sealed part of "00" decodes well but is shorter than a tag.
  for (const auto& c : cases) {
    auto r = Decrypt(c.value, kKey256);
    ASSERT_FALSE(r) << c.value;
    EXPECT_EQ(r.error().Text(), c.error) << c.value;
  }
  EXPECT_EQ(Encrypt("", kKey256).error().Text(), "body is empty");
}

// Neither the decoded key nor the plain text of a forged value (written out before the tag is
// checked) is left in a freed block.
TEST(CipherTest, NoSecretLeftInFreedBlocks) {
  // At 39 characters the text is too long for the inline storage of common std::string
  // implementations, so it lands in heap blocks the probe can see.
  const std::string plain = "plain-text-of-a-forged-value-0123456789";
  auto good = Encrypt(plain, kKey256).value();
  std::string forged = good;
  forged.back() = forged.back() == '0' ? '1' : '0';
  {
    // Only forged values are opened under this watch: a successful Decrypt returns an ordinary
    // string, whose freed block would still hold the text.
    probe::FreedBlockWatch watch("-forged-value-");
    // Runs both instantiations of DecryptInto, since string and vector manage their own buffers.
    for (int kind = 0; kind < 2; ++kind) {
      EXPECT_FALSE(kind == 0 ? Decrypt(forged, kKey256).has_value()
                             : DecryptByte(forged, kKey256).has_value());
    }
    EXPECT_EQ(watch.Hits(), 0u);
  }
  {
    // This copy of the key stays alive until after the hits are counted, so its own release is not
    // among them.
    const std::string rawKey = DecodeHex(kKey256).value();
    probe::FreedBlockWatch watch(rawKey);
    EXPECT_EQ(Decrypt(good, kKey256).value(), plain);
    EXPECT_FALSE(Decrypt(forged, kKey256));
    EXPECT_TRUE(Encrypt(plain, kKey256));
    EXPECT_EQ(watch.Hits(), 0u);
  }
}

TEST(CipherTest, EmptyOpenedTextIsAnError) {
  // A valid seal of nothing (only the tag) opens but is refused.
  const std::string key = "00000000000000000000000000000000";
  // AES-128-GCM, zero key, zero nonce, empty plain text: tag 58e2fccefa7e3061367f1d57a4e7455a.
  auto r = Decrypt("000000000000000000000000:58e2fccefa7e3061367f1d57a4e7455a", key);
  // With a sealed part of 16 bytes n is 0 in Open, which succeeds; the error comes from the empty
  // check in DecryptInto.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "decrypt error");
}

TEST(HexTest, DecoderErrors) {
  // The literal "ab\xff" is split from "0" because a hexadecimal escape would otherwise swallow
  // the next digit.
  struct Case {
    std::string text, error;
  } cases[] = {
      {"0\n", "encoding/hex: invalid byte: U+000A"},
      {"abc", "encoding/hex: odd length hex string"},
      {"abg", "encoding/hex: invalid byte: U+0067 'g'"},  // a bad odd last byte is named
      {"ab\xff"
       "0",
       "encoding/hex: invalid byte: U+00FF '\xc3\xbf'"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeHex(c.text).error().Text(), c.error) << c.text;
  // The explicit length 3 is needed because the first byte is zero and would end a C string at
  // once.
  EXPECT_EQ(DecodeHex("00FFab").value(), std::string("\x00\xff\xab", 3));
}

}  // namespace
}  // namespace taskweave::common::crypto
