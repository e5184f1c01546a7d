/*
 * Checks the key-file engine against material files generated for each test. The fixture writes a
 * root and a shared file into its own directory, and Create opens an engine on them with the same
 * mixing table. The tests cover the cipher text layout, the exact error texts for damaged input
 * and files, reloading of changed files, the cache of caller-given chains and the settings read
 * from the environment. One test also watches freed memory blocks for plain text. Error texts are
 * compared word for word, so rewording a message in the engine means changing it here too.
 */
#include "zeb_adapt/aeswithkey/aeswithkey.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>

#include "test/support/keys/keys.h"
#include "test/support/memory/alloc_probe.h"
#include "zeb_adapt/gcrypto/gcrypto.h"

namespace taskweave::zeb_adapt::aeswithkey {
namespace {

namespace keys = taskweave::test::support::keys;
namespace probe = taskweave::test::support::memory;

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Turns the engine's hexadecimal cipher text into its binary form. A single digit left at the end
// is ignored.
std::string Unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

class AesWithKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name make the directory unique, so tests running side by side do not
    // overwrite each other's key files.
    dir_ = (std::filesystem::temp_directory_path() /
            ("aeswithkey_test_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name()))
               .string();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    Write({});
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Called again within a test, it replaces the files with new random material and updates files_.
  // The ASSERT leaves only this helper, not the calling test.
  void Write(const keys::MaterialOptions& opts) {
    auto files = keys::WriteMaterialFiles(dir_, opts);
    ASSERT_TRUE(files) << files.error().Text();
    files_ = *files;
  }
  Result<std::unique_ptr<AesWithKeyEngine>> Create(size_t cacheSize = 500) {
    return AesWithKeyEngine::Create(dir_, files_.mixTable, cacheSize);
  }
  std::string Path(const char* name) const { return dir_ + "/" + name; }
  // Moves the file's modification time ahead so that the engine sees it as changed.
  void Touch(const std::string& path, int seconds) {
    timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    // The engine reloads only for a strictly later time, so the shift guarantees a difference even
    // when the file was rewritten right after creation.
    times[0].tv_sec += seconds;
    // utimensat takes the access time first and the modification time second; the engine looks at
    // the second.
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  std::string dir_;
  keys::MaterialFiles files_;
};

// Neither the padded copy of a plain text nor a refused decryption leaves plain text behind in a
// freed block.
TEST_F(AesWithKeyTest, NoPlainTextLeftInFreedBlocks) {
  auto engine = Create();
  ASSERT_TRUE(engine) << engine.error().Text();
  auto& e = **engine;
  // The watched words start at byte 14 and so lie within the first two of the three blocks, which
  // still decipher correctly when only the last block is damaged.
  const std::string plain = "a-pass-phrase-worth-hiding-0123456789-abc";  // 41: padded to 48
  std::string sealed;
  {
    probe::FreedBlockWatch watch("worth-hiding");
    auto c = e.Encrypt(0, plain);
    ASSERT_TRUE(c) << c.error().Text();
    sealed = *c;
    EXPECT_EQ(watch.Hits(), 0u);
  }
  // A damaged last block fails the padding check after the rest was deciphered. A garbled block
  // still ends in a valid pad about once in 256, so the damage is one that is refused.
  std::string damaged;
  // Tries other last digits until one both differs from the sealed text and is refused. Changing
  // the last cipher block garbles the last plain block, where the 7 padding bytes are.
  for (char digit = '0'; digit <= '9'; ++digit) {
    damaged = sealed;
    damaged.back() = digit;
    if (damaged != sealed && !e.Decrypt(0, damaged)) break;
  }
  // Declared outside the watched scope so that its plain text is released only after the watch has
  // ended and is not counted as a hit.
  Result<std::string> opened = Fail("not yet");
  {
    probe::FreedBlockWatch watch("worth-hiding");
    opened = e.Decrypt(0, sealed);  // kept: the caller's copy is the caller's to wipe
    EXPECT_FALSE(e.Decrypt(0, damaged));
    EXPECT_EQ(watch.Hits(), 0u);
  }
  EXPECT_EQ(opened.value(), plain);
}

TEST_F(AesWithKeyTest, RoundTripForms) {
  auto engine = Create();
  ASSERT_TRUE(engine) << engine.error().Text();
  auto& e = **engine;
  auto a = e.Encrypt(0, "pass phrase");
  auto b = e.Encrypt(0, "pass phrase");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // The head is 24 bytes, with the key id in bytes 4 to 7 and the IV in bytes 8 to 23. The 11
  // characters pad to 16, so 40 bytes become 80 digits.
  EXPECT_EQ(a->size(), 2u * (24 + 16));
  // Upper-casing the text must change nothing, which shows that the output uses upper-case digits;
  // the input may use either case, as the lower-case decryption below shows.
  EXPECT_EQ(*a, [&] {
    std::string u = *a;
    for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
  }());
  EXPECT_EQ(e.Decrypt(0, *a).value(), "pass phrase");
  EXPECT_EQ(e.Decrypt(7, Lower(*b)).value(), "pass phrase");
  // The binary form counts its bytes against the same minimal length.
  std::string longText(48, 'p');
  // 48 bytes pad to 64, and with the head that makes 88 bytes, enough for the minimum of 80. The
  // binary form of the short text has only 40 and is refused next.
  EXPECT_EQ(e.Decrypt(0, Unhex(e.Encrypt(0, longText).value())).value(), longText);
  EXPECT_EQ(e.Decrypt(0, Unhex(*a)).error().Text(),
            "Decrypt data len 40 is less than minimal len 80.");
  // The newest key (highest id) encrypts.
  EXPECT_EQ(a->substr(8, 8), "00000002");
  auto empty = e.Encrypt(0, "");
  ASSERT_TRUE(empty);
  // Padding is always added, so an empty text still fills one block: 2 * (24 + 16) = 80 digits,
  // exactly the minimal length.
  EXPECT_EQ(empty->size(), 80u);
  EXPECT_EQ(e.Decrypt(0, *empty).value(), "");
  // A text that fills its block gets a whole block of padding, so 16 bytes become 32.
  auto sixteen = e.Encrypt(0, std::string(16, 'x')).value();
  EXPECT_EQ(sixteen.size(), 2u * (24 + 32));
  EXPECT_EQ(e.FileDecrypt(0, "a", "b").error().Text(), "Not Implemented");
  EXPECT_EQ(e.FileEncrypt(0, "a", "b").error().Text(), "Not Implemented");
}

TEST_F(AesWithKeyTest, DecryptFailures) {
  auto engine = Create();
  ASSERT_TRUE(engine);
  auto& e = **engine;
  std::string good = e.Encrypt(0, "hello").value();
  std::string unknownId = good;
  // Digits 8 to 15 hold the key id in hexadecimal; 63 is 99, an id the chain does not have.
  unknownId.replace(8, 8, "00000063");
  // Changing IV byte 14 changes plain byte 14 of the only block: a padding byte, while the last
  // byte still names a valid pad length.
  std::string badPad = good;
  // "hello" leaves bytes 5 to 15 as padding, each holding 11. The IV starts at digit 16, so its
  // byte 14 is at digit 44. Writing "00", or "01" if it was "00" already, guarantees a change.
  badPad.replace(16 + 28, 2, badPad.substr(44, 2) == "00" ? "01" : "00");
  // 48 digits of head and 40 of body pass the minimal length, but the body is 20 bytes, which is
  // not a whole number of blocks.
  std::string oddBody = good.substr(0, 48) + std::string(40, '0');
  // The two cases with bytes above 0x7f show that an invalid byte is reported as a code point:
  // 0xE9 with its character in quotes, the unprintable 0x85 without.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {good.substr(0, 79), "Decrypt data len 79 is less than minimal len 80."},
      {unknownId, "Decrypt key error. KeyChain the key 99 is not exist."},
      {badPad, "Decrypt unpadding failed, data abnormal, maybe encrypted by other key."},
      {"G" + good.substr(1),
       "Decrypt change ascii to bits stream failed. encoding/hex: invalid byte: U+0047 'G'"},
      {good.substr(0, 40) + "\xe9" + good.substr(41),
       "Decrypt change ascii to bits stream failed. encoding/hex: invalid byte: U+00E9 '\xc3\xa9'"},
      {good.substr(0, 40) + "\x85" + good.substr(41),
       "Decrypt change ascii to bits stream failed. encoding/hex: invalid byte: U+0085"},
      {oddBody, "Decrypt cipher data len 20 is not correct, not a multiple of 16."},
  };
  for (const auto& c : cases) {
    auto r = e.Decrypt(0, c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST_F(AesWithKeyTest, ChainParseFailures) {
  std::string record = keys::MakeMaterialRecord(1);
  // Overwrites bytes in place, so the record keeps its length and the case fails on the changed
  // field. The four-byte fields are big-endian: 00 00 01 f4 at offset 52 is 500. They are built
  // with an explicit length because the literals contain zero bytes.
  auto with = [&](size_t off, std::string bytes) {
    std::string r = record;
    r.replace(off, bytes.size(), bytes);
    return r;
  };
  // A changed byte of the random material: set, it could already hold the new value.
  auto flipped = [&](size_t off) {
    std::string r = record;
    r[off] = static_cast<char>(r[off] ^ 0x01);
    return r;
  };
  std::string seventeen;
  // Seventeen whole records pass the length check, so it is the limit on their number that refuses
  // them.
  for (int i = 0; i < 17; ++i) seventeen += record;
  const std::string prefix = "newKeyChain create item failed. newKeyChainItem key format error. ";
  struct Case {
    std::string data;
    std::string error;
  } cases[] = {
      {record.substr(0, 1023), "newKeyChain key len 1023 is not correct."},
      {std::string(), "newKeyChain key len 0 is not correct."},
      {seventeen, "newKeyChain key item 17 is larger than max value."},
      {with(0, "\x02"), prefix + "material version 2 is not supported."},
      {with(4, std::string(4, '\0')), prefix + "material id 0 is not supported."},
      {with(8, std::string("\0\0\0\x03", 4)), prefix + "material kdf type 3 is not supported."},
      {with(16, std::string("\0\0\0\x64", 4)), prefix + "material keylen 100 is not supported."},
      {with(52, std::string("\0\0\x01\xf4", 4)),
       prefix + "material MaterialLen 500 is not correct."},
      {with(12, std::string("\0\0\x50\x01", 4)), prefix + "material iteration 20481 is too lager."},
      {flipped(500), prefix + "material checksum error."},
  };
  for (const auto& c : cases) {
    auto chain = NewKeyChain(c.data);
    ASSERT_FALSE(chain) << c.error;
    EXPECT_EQ(chain.error().Text(), c.error);
  }
  // 20480 iterations are accepted while 20481 above is refused, which pins the limit from both
  // sides. It also shows two records with different key lengths in one chain.
  EXPECT_TRUE(NewKeyChain(record + keys::MakeMaterialRecord(2, 1, 20480, 128)));
}

TEST_F(AesWithKeyTest, CreationFailures) {
  // Each case changes one file and names the first error creation should meet. The copied shared
  // record is refused as a root because nothing stands above the root to decrypt it; a root with
  // id 5 fails because the shared record asks for id 1.
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string error;
  } cases[] = {
      {"missing root", [&] { std::filesystem::remove(Path("root.key")); },
       "Initial resetEngine read root material failed. open " + Path("root.key") +
           ": no such file or directory"},
      {"encrypted root record",
       [&] {
         std::filesystem::copy_file(Path("common_shared.key"), Path("root.key"),
                                    std::filesystem::copy_options::overwrite_existing);
       },
       "Initial resetEngine KeyChain reset root key failed. KeyChainItem root key material can't "
       "be encrypted."},
      {"shared encrypted under a missing root id",
       [&] { std::ofstream(Path("root.key"), std::ios::trunc) << keys::MakeMaterialRecord(5); },
       "Initial resetEngine KeyChain reset key failed. KeyChainItem resetKey decrypt error. "
       "material Decrypt key error. KeyChain the key 1 is not exist."},
      {"damaged shared",
       [&] { std::ofstream(Path("common_shared.key"), std::ios::trunc) << "short"; },
       "Initial resetEngine parse shared material failed. newKeyChain key len 5 is not correct."},
  };
  for (const auto& c : cases) {
    // Restores intact files, since the previous case's change would otherwise carry over into this
    // one.
    Write({});
    c.change();
    auto engine = Create();
    ASSERT_FALSE(engine) << c.name;
    EXPECT_EQ(engine.error().Text(), c.error) << c.name;
  }
  // Another mixing table derives other root keys: the shared material no longer decrypts.
  Write({});
  std::string other = files_.mixTable;
  // Flipping a single bit of the table is enough to derive different root keys from the same root
  // file.
  other[0] ^= 1;
  auto engine = AesWithKeyEngine::Create(dir_, other, 0);
  ASSERT_FALSE(engine);
  EXPECT_NE(engine.error().Text().find("KeyChainItem resetKey decrypt error. material Decrypt"),
            std::string::npos);
}

TEST_F(AesWithKeyTest, ChangedFilesAreLoadedForEveryLaterOperation) {
  auto engine = Create();
  ASSERT_TRUE(engine);
  auto& e = **engine;
  std::string before = e.Encrypt(0, "old").value();

  std::string keep = dir_ + "/keep";
  std::filesystem::create_directories(keep);
  for (const char* f : {"root.key", "common_shared.key"}) {
    std::filesystem::copy_file(Path(f), keep + "/" + f);
  }
  // The mixing table must stay the same: the engine keeps the one given at creation and reads only
  // the two key files again.
  Write({.mixTable = files_.mixTable});  // new random key material with the same ids
  Touch(Path("common_shared.key"), 10);
  auto fresh = keys::EngineEncrypt(files_, "new");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(e.Decrypt(0, *fresh).value(), "new");
  // The second call is deliberate. The reloaded chain is not stored, so each operation has to
  // notice the newer file by itself.
  EXPECT_EQ(e.Decrypt(0, *fresh).value(), "new");
  // The old text no longer comes back. Unauthenticated CBC under another key still yields
  // well-padded garbage about once in 256 tries, so success alone proves nothing.
  auto stale = e.Decrypt(0, before);
  EXPECT_TRUE(!stale || *stale != "old");

  // A newer file that fails to load leaves the chains of the creation in use.
  std::ofstream(Path("common_shared.key"), std::ios::trunc) << "broken";
  Touch(Path("common_shared.key"), 20);
  // The text sealed at the start opens again, so the fallback is the chain from creation and not
  // the one last loaded successfully.
  EXPECT_EQ(e.Decrypt(0, before).value(), "old");
}

TEST_F(AesWithKeyTest, CallerKeyMaterialAndCache) {
  std::string m1 = keys::MakeMaterialRecord(3) + keys::MakeMaterialRecord(4, 1, 10, 128);
  std::string m2 = keys::MakeMaterialRecord(9);
  // Size 0 turns the cache off, 1 forces an eviction for the second material, and 500 holds both,
  // so the expected counts are 0, 1 and 2. Results must be the same in all three.
  for (size_t size : {0, 1, 500}) {
    auto engine = Create(size);
    ASSERT_TRUE(engine);
    auto& e = **engine;
    auto c1 = e.EncryptWithKey(m1, "one");
    ASSERT_TRUE(c1) << c1.error().Text();
    // The record with the highest id encrypts, here 4 rather than 3.
    EXPECT_EQ(c1->substr(8, 8), "00000004");
    EXPECT_EQ(e.DecryptWithKey(m1, *c1).value(), "one");
    auto c2 = e.EncryptWithKey(m2, "two");
    EXPECT_EQ(e.DecryptWithKey(m2, *c2).value(), "two");
    // The text names key 4, but m2 holds only key 9, so the lookup by id already fails.
    EXPECT_FALSE(e.DecryptWithKey(m2, *c1));
    EXPECT_EQ(e.CachedChains(), std::min<size_t>(size, 2)) << size;
    EXPECT_FALSE(e.Decrypt(0, *c1)) << "the key files are another chain";
  }
  auto engine = Create();
  auto shared = std::ifstream(Path("common_shared.key"), std::ios::binary);
  // The shared file's records are encrypted under the root key. As caller material they come
  // without a root chain, so they cannot be opened.
  std::string encrypted((std::istreambuf_iterator<char>(shared)), std::istreambuf_iterator<char>());
  EXPECT_EQ((*engine)->EncryptWithKey(encrypted, "x").error().Text(),
            "EncryptWithKey KeyChain reset key failed. KeyChainItem no key to decrypt material.");
  EXPECT_EQ((*engine)->DecryptWithKey("abc", "x").error().Text(),
            "DecryptWithKey newKeyChain key len 3 is not correct.");
}

TEST_F(AesWithKeyTest, RegistryAndSettings) {
  EXPECT_EQ(gcrypto::New("nope").error().Text(), "no such algorithm nope");
  // The engine's header has already registered the name at program start, so a second registration
  // must return false and leave the first in place.
  EXPECT_FALSE(gcrypto::Register(
      "aeswithkey", [] { return Result<std::unique_ptr<gcrypto::Engine>>(Fail("second")); }));
  ::setenv("PAAS_CRYPTO_PATH", dir_.c_str(), 1);
  ::setenv(kMixTableFileEnv, files_.mixTableFile.c_str(), 1);
  auto engine = gcrypto::New("aeswithkey");
  ASSERT_TRUE(engine) << engine.error().Text();
  EXPECT_EQ((*engine)->Decrypt(0, keys::EngineEncrypt(files_, "v").value()).value(), "v");
  ::unsetenv(kMixTableFileEnv);
  // The table is looked up anew on each call, so removing the variable takes effect at once.
  EXPECT_EQ(MixTableFromEnvironment().value(), DefaultMixTable());
  EXPECT_EQ(DefaultMixTable().size(), kMixTableSize);
  ::setenv("PAAS_CRYPTO_PATH", (dir_ + "/missing").c_str(), 1);
  EXPECT_EQ(gcrypto::New("aeswithkey").error().Text().rfind("Initial resetEngine read root", 0),
            0u);
  ::unsetenv("PAAS_CRYPTO_PATH");

  // The parser is tested directly because CacheSizeFromEnvironment reads its variable once per
  // process and could show only one value. The cases include both ends of the range: 0 and 1000000
  // are taken, -1 and 1000001 give 500.
  struct Case {
    const char* text;
    size_t want;
  } cases[] = {{nullptr, 500}, {"abc", 500}, {"-1", 500}, {"1000001", 500},    {"", 500},
               {"0", 0},       {"1", 1},     {"+7", 7},   {"1000000", 1000000}};
  for (const auto& c : cases)
    EXPECT_EQ(ParseCacheSize(c.text), c.want) << (c.text ? c.text : "null");
}

}  // namespace
}  // namespace taskweave::zeb_adapt::aeswithkey
