/*
 * Checks the root key derivation from files on disk up to the finished keys. One test compares
 * with known answers, one walks through the failures of single component files and their exact
 * error texts, and one covers the environment setting for the third component. The tests use a
 * component of their own, so the expected keys do not depend on the built-in one.
 */
#include "pkg/common/crypto/rootkey.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "pkg/common/crypto/hex.h"
#include "pkg/common/crypto/workkey.h"

namespace taskweave::common::crypto {
namespace {

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Gives each test a directory path of its own. SetUp only removes it; Write creates the
// directories when they are needed.
class RootKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("rootkey_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void Write(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // Binary mode keeps the bytes as given, which matters for the cases that test line ends.
    std::ofstream(path, std::ios::binary) << content;
  }
  void WriteAll(const std::string& a, const std::string& b, const std::string& c,
                const std::string& d) {
    KeyFilePaths p(dir_.string());
    Write(p.apple, a);
    Write(p.boy, b);
    Write(p.cat, c);
    Write(p.dog, d);
  }

  std::filesystem::path dir_;
  // 16 times 16 characters make the 256 that the setting requires.
  const std::string component3_ = Repeat("0123456789ABCDEF", 16);
};

// Constants printed by testdata/rootkey_kat.py, an independent derivation.
TEST_F(RootKeyTest, KnownAnswers) {
  // The first case has parts of 16 and 20 bytes, so the password is 16 bytes long and the tail of
  // b has no effect. In the second both files are longer than the component.
  struct Case {
    std::string a, b, c, d;
    const char* root;
    const char* mac;
    const char* workKeyMac;
  } cases[] = {
      {"00112233445566778899aabbccddeeff", "ffeeddccbbaa99887766554433221100a5a5a5a5",
       "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a", "a1b2c3d4e5f60718293a4b5c6d7e8f90",
       "0848e368f2a3edf9b084281ae82c13b9cfe6041660bd4c0ce1b1a4dde210f249",
       "7270dc0e5dad4265a6310adde9eae8983017d53f241a0214bffa263e3553cbd3",
       "225e3ed5b677e6e7012d003f7803f2aa4eee1a2f29e7ba0ee8668c17c77c3665"},
      // Components longer than the built-in one: the password is capped at 256 bytes.
      {Repeat("ab", 300), Repeat("CD", 280), Repeat("01", 8), "0f1e2d3c4b5a69788796a5b4c3d2e1f0",
       "a1308162fb194af7fa5bbffc7affd36a280d4bae594c673a0be838b1eb36d5cb",
       "b756fc25987943388489cc773ed0cae9c59be3e6c83d23fd58f0dd33702b557e",
       "67d7b5430ceaca9e9322aa974da84b9217dde81dcfc66229101a2bffaeda5fc4"},
  };
  for (const auto& c : cases) {
    WriteAll(c.a, c.b, c.c, c.d);
    auto key = LoadRootKey(dir_.string(), component3_);
    ASSERT_TRUE(key) << key.error().Text();
    EXPECT_EQ(EncodeHex(key->rootKey), c.root);
    EXPECT_EQ(EncodeHex(key->macSecretKey), c.mac);
    // Uses the derived MAC key on a fixed text, so a wrong key shows up here too.
    EXPECT_EQ(HmacHash(key->macSecretKey,
                       "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"),
              c.workKeyMac);
  }
}

// Each case spoils one file and leaves the others valid, so the expected error can come only from
// that file.
TEST_F(RootKeyTest, FileFailures) {
  // 32 characters, long enough to pass as a salt as well.
  const std::string hex = "00112233445566778899aabbccddeeff";
  KeyFilePaths p(dir_.string());
  struct Case {
    const char* name;
    std::string a, b, c, d;  // "-" leaves the file out
    std::string error;
  } cases[] = {
      {"salt of 15 characters", hex, hex, hex, "0123456789abcde", "invalid salt data length of 15"},
      {"missing salt file", hex, hex, hex, "-", "invalid salt data length of 0"},
      {"line end", hex + "\n", hex, hex, hex, "encoding/hex: invalid byte: U+000A"},
      {"missing a.txt", "-", hex, hex, hex, "open " + p.apple + ": no such file or directory"},
      {"bad salt digits", hex, hex, hex, "zz112233445566778899",
       "encoding/hex: invalid byte: U+007A 'z'"},
  };
  for (const auto& c : cases) {
    // Starts each case from nothing, so no file of the case before can stand in for one left out.
    std::filesystem::remove_all(dir_);
    WriteAll(c.a, c.b, c.c, c.d);
    for (auto [path, content] :
         {std::pair{p.apple, c.a}, {p.boy, c.b}, {p.cat, c.c}, {p.dog, c.d}}) {
      // WriteAll has written the "-" as content; deleting the file afterwards makes it truly
      // missing.
      if (content == "-") std::filesystem::remove(path);
    }
    auto key = LoadRootKey(dir_.string(), component3_);
    ASSERT_FALSE(key) << c.name;
    EXPECT_EQ(key.error().Text(), c.error) << c.name;
  }
}

// Accepts the component with and without a line end, and refuses 255 digits as well as 256
// characters with a "G" among them. The last two separate the length check from the digit check.
TEST_F(RootKeyTest, ComponentSetting) {
  EXPECT_EQ(DefaultComponent3().size(), 256u);
  EXPECT_TRUE(DecodeHex(DefaultComponent3()));
  std::string file = (dir_ / "component.txt").string();
  struct Case {
    std::string content;
    bool ok;
  } cases[] = {{component3_ + "\n", true},
               {component3_, true},
               {component3_.substr(1), false},
               {component3_.substr(1) + "G", false}};
  for (const auto& c : cases) {
    Write(file, c.content);
    ::setenv(kKeyComponentFileEnv, file.c_str(), 1);
    auto got = Component3FromEnvironment();
    ASSERT_EQ(got.has_value(), c.ok) << c.content;
    if (c.ok) {
      // The line end must be gone from the returned text, as it would otherwise become part of the
      // password.
      EXPECT_EQ(*got, component3_);
    }
  }
  ::unsetenv(kKeyComponentFileEnv);
  // With the variable removed, the built-in component applies again.
  EXPECT_EQ(Component3FromEnvironment().value(), DefaultComponent3());
}

}  // namespace
}  // namespace taskweave::common::crypto
