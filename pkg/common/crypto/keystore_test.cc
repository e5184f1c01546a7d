/*
 * Tests the key store against real key files that each test gets in a directory of its own. The
 * tests cover the one-time load and its failures, changed or incomplete entries in the work-key
 * file, and the bundle's way from a sending store to a receiving one. Many of them damage a file
 * and then build a new store, because a store that has loaded once does not look at the files
 * again for GetWorkKey.
 */
#include "pkg/common/crypto/keystore.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "pkg/common/crypto/cipher.h"
#include "pkg/common/crypto/files.h"
#include "pkg/common/jsoncodec/dom.h"
#include "test/support/keys/keys.h"

namespace taskweave::common::crypto {
namespace {

namespace keys = taskweave::test::support::keys;

// The member names of a JSON object's top level, in the order of the text.
std::vector<std::string> TopLevelKeys(std::string_view text) {
  std::vector<std::string> names;
  // The streaming reader shows the names as they stand in the text; nlohmann::json sorts object
  // members by name, so a parsed document could not prove their order.
  jsoncodec::Reader r(text);
  r.BeginObject();
  std::string_view key;
  while (r.NextKey(key)) {
    // The name is copied, since key is only a view that the next NextKey call replaces.
    names.emplace_back(key);
    // The value has to be passed over before the next name can be read.
    r.Skip();
  }
  return names;
}

// Gives each test a fresh set of key files. files_ holds the plain work keys and the third
// component that belong to them, so tests can compare results with known values.
class KeyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep test processes that run at the same time out of each other's
    // files.
    dir_ = (std::filesystem::temp_directory_path() /
            ("keystore_test_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name()))
               .string();
    // Clears what an aborted earlier run with the same process id may have left.
    std::filesystem::remove_all(dir_);
    auto files = keys::WriteWorkKeyFiles(dir_);
    ASSERT_TRUE(files) << files.error().Text();
    files_ = *files;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string WorkKeyFile() const { return KeyFilePaths(files_.resourceDir).workKeys; }
  nlohmann::json ReadWorkKeyFile() const {
    return jsoncodec::Parse(ReadFile(WorkKeyFile()).value()).value();
  }
  void WriteWorkKeyFile(const nlohmann::json& doc) const {
    // The temporary stream is closed at the end of the statement, so the text is on file before
    // the next load reads it.
    std::ofstream(WorkKeyFile(), std::ios::trunc) << doc.dump();
  }

  std::string dir_;
  keys::WorkKeyFiles files_;
};

TEST_F(KeyStoreTest, GetWorkKeyUnwrapsEveryName) {
  KeyStore store(files_.resourceDir, files_.component3);
  for (const auto& [name, plain] : files_.workKeys)
    EXPECT_EQ(store.GetWorkKey(name), plain) << name;
  EXPECT_EQ(store.GetWorkKey("no-such-key"), "");
  // A value sealed under the work key opens with what GetWorkKey returns.
  std::string key = store.GetWorkKey(kConfigWorkKey);
  EXPECT_EQ(Decrypt(Encrypt("etcd password", key).value(), key).value(), "etcd password");
}

// Eight threads race for the first load. call_once makes the late ones wait for it, so none may
// see an empty key.
TEST_F(KeyStoreTest, ConcurrentFirstCallsLoadOnce) {
  KeyStore store(files_.resourceDir, files_.component3);
  std::vector<std::string> got(8);
  {
    // The inner block ends the jthreads' lives, which joins them before got is read. Each thread
    // writes only its own element, so no lock is needed.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < got.size(); ++i) {
      threads.emplace_back([&, i] { got[i] = store.GetWorkKey(kStoredValueWorkKey); });
    }
  }
  for (const auto& g : got) EXPECT_EQ(g, files_.workKeys.at(std::string(kStoredValueWorkKey)));
}

TEST_F(KeyStoreTest, WrongComponentFailsMacOrUnwrap) {
  std::string other = files_.component3;
  // Picks a character that surely differs while the length stays the same. The component enters
  // the key derivation as characters, so this one change gives another root key.
  other[0] = other[0] == 'A' ? 'B' : 'A';
  KeyStore store(files_.resourceDir, other);
  EXPECT_EQ(store.GetWorkKey(kConfigWorkKey), "");
}

// The missing salt file makes the first load fail. Putting it back changes nothing for the same
// store, because call_once has already run to its end.
TEST_F(KeyStoreTest, FailedLoadIsNeverRetried) {
  std::string dog = KeyFilePaths(files_.resourceDir).dog;
  std::string salt = ReadFile(dog).value();
  std::filesystem::remove(dog);
  KeyStore store(files_.resourceDir, files_.component3);
  EXPECT_EQ(store.GetWorkKey(kConfigWorkKey), "");
  std::ofstream(dog) << salt;
  EXPECT_EQ(store.GetWorkKey(kConfigWorkKey), "");
  // A fresh store over the repaired files loads.
  KeyStore repaired(files_.resourceDir, files_.component3);
  EXPECT_NE(repaired.GetWorkKey(kConfigWorkKey), "");
}

// The error held in place of the component ends the load before a key file is read.
TEST_F(KeyStoreTest, ComponentSettingErrorFailsTheLoad) {
  KeyStore store(files_.resourceDir, Result<std::string>(Fail("unreadable")));
  EXPECT_EQ(store.GetWorkKey(kConfigWorkKey), "");
}

// Each case spoils one entry, while the store is asked for kConfigWorkKey, which was left alone.
// Its empty result shows that a single bad entry rejects the whole file.
TEST_F(KeyStoreTest, ChangedEntryFailsTheWholeFile) {
  auto root = LoadRootKey(files_.resourceDir, files_.component3).value();
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    std::string error;
  } cases[] = {
      {"upper-case mac",
       [](nlohmann::json& d) {
         // The MAC comparison is case-sensitive, although DecodeHex accepts either case.
         std::string mac = d["dbai-vae"]["keys"]["mac"];
         for (char& c : mac) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         d["dbai-vae"]["keys"]["mac"] = mac;
       },
       "workKey is changed"},
      {"empty mac", [](nlohmann::json& d) { d["dbai-vae"]["keys"]["mac"] = ""; },
       "workKey is changed"},
      {"short mac",
       [](nlohmann::json& d) {
         std::string mac = d["dbai-vae"]["keys"]["mac"];
         // One character short of the 64 that a hexadecimal SHA-256 MAC has; a matching prefix
         // must not be enough.
         d["dbai-vae"]["keys"]["mac"] = mac.substr(0, 63);
       },
       "workKey is changed"},
      {"wrapped key without colon", [](nlohmann::json& d) { d["lmhw-bpk"]["keys"]["key"] = "00"; },
       "wrong cipher text"},
  };
  // Kept unchanged, so that each case alters a copy and carries no damage from the case before.
  const auto original = ReadWorkKeyFile();
  for (const auto& c : cases) {
    auto doc = original;
    c.change(doc);
    WriteWorkKeyFile(doc);
    // Loaded directly as well, because the store only logs the error text and does not return it.
    auto loaded = LoadWorkKeys(files_.resourceDir, root);
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().Text(), c.error) << c.name;
    KeyStore store(files_.resourceDir, files_.component3);
    EXPECT_EQ(store.GetWorkKey(kConfigWorkKey), "") << c.name;
  }
}

// An entry without keys is no damage: the file still loads and other names work. GetResource gives
// such an entry the same error as an absent name.
TEST_F(KeyStoreTest, EntryWithoutKeysGivesEmptyKey) {
  auto doc = ReadWorkKeyFile();
  // The nested braces form a JSON object with one member, not an array.
  doc["bare"] = {{"description", "no keys"}};
  doc["nullkeys"] = {{"keys", nullptr}};
  WriteWorkKeyFile(doc);
  KeyStore store(files_.resourceDir, files_.component3);
  EXPECT_EQ(store.GetWorkKey("bare"), "");
  EXPECT_EQ(store.GetWorkKey("nullkeys"), "");
  EXPECT_NE(store.GetWorkKey(kConfigWorkKey), "");
  EXPECT_EQ(store.GetResource("bare").error().Text(), "No key of bare");
  EXPECT_EQ(store.GetResource("absent").error().Text(), "No key of absent");
}

TEST_F(KeyStoreTest, ResourceBundleUnwrapsOnTheReceiver) {
  KeyStore store(files_.resourceDir, files_.component3);
  // Needed for more than the check: this call loads the root key, without which GetResource
  // returns an empty text.
  ASSERT_NE(store.GetWorkKey(kConfigWorkKey), "");
  auto first = store.GetResource(kConfigWorkKey);
  auto second = store.GetResource(kConfigWorkKey);
  ASSERT_TRUE(first && second) << (first ? second.error().Text() : first.error().Text());
  // rfind with position 0 can match only at the start of the text.
  ASSERT_EQ(first->rfind("{\"apple\":\"", 0), 0u) << *first;
  EXPECT_EQ(TopLevelKeys(*first), (std::vector<std::string>{"apple", "boy", "cat", "dog", "wdo"}));
  auto bundle = jsoncodec::Parse(*first).value();
  KeyFilePaths p(files_.resourceDir);
  EXPECT_EQ(bundle["apple"], ReadFile(p.apple).value());
  EXPECT_EQ(bundle["dog"], ReadFile(p.dog).value());
  // The same key wrapped twice must give different texts.
  EXPECT_NE(jsoncodec::Parse(*first).value()["wdo"], jsoncodec::Parse(*second).value()["wdo"]);

  // The receiver rebuilds the resource files from the bundle and unwraps the work key.
  std::string receiver = dir_ + "/receiver";
  KeyFilePaths rp(receiver);
  for (auto [path, member] :
       {std::pair{rp.apple, "apple"}, {rp.boy, "boy"}, {rp.cat, "cat"}, {rp.dog, "dog"}}) {
    ASSERT_TRUE(keys::WriteFile(path, bundle[member].get<std::string>()));
  }
  // wdo is a string that itself contains JSON, so it is parsed a second time.
  auto wdo = jsoncodec::Parse(bundle["wdo"].get<std::string>()).value();
  // The wrapped key is filed under the new name "k"; it unwraps all the same, so the wrapping does
  // not depend on the entry's name.
  ASSERT_TRUE(keys::WriteFile(rp.workKeys, nlohmann::json{{"k", {{"keys", wdo}}}}.dump()));
  // The copied component files and the same third component lead to the same root key as on the
  // sender.
  KeyStore other(receiver, files_.component3);
  EXPECT_EQ(other.GetWorkKey("k"), files_.workKeys.at(std::string(kConfigWorkKey)));
}

TEST_F(KeyStoreTest, ResourceFailures) {
  {
    // No root key was ever loaded: nothing can be unwrapped, an empty text and no error.
    KeyStore store(files_.resourceDir, files_.component3);
    auto r = store.GetResource(kConfigWorkKey);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "");
  }
  std::string dog = KeyFilePaths(files_.resourceDir).dog;
  // 15 characters, one below the minimum. No key is loaded in this store either, which shows that
  // the file checks come first.
  std::ofstream(dog, std::ios::trunc) << "0123456789abcde";
  KeyStore store(files_.resourceDir, files_.component3);
  EXPECT_EQ(store.GetResource(kConfigWorkKey).error().Text(), "invalid salt data length of 15");
  // An unreadable salt file counts as length 0 instead of giving an open error.
  std::filesystem::remove(dog);
  EXPECT_EQ(store.GetResource(kConfigWorkKey).error().Text(), "invalid salt data length of 0");
}

// A null pointer and a root key that was never filled in must give the same error.
TEST(WorkKeyTest, MarshalNeedsRootKey) {
  EXPECT_EQ(MarshalWorkKey(nullptr, {"00", "mac"}).error().Text(), "rootKey is nil");
  RootKey empty;
  EXPECT_EQ(MarshalWorkKey(&empty, {"00", "mac"}).error().Text(), "rootKey is nil");
}

TEST(WorkKeyTest, JsonStringEscapes) {
  std::string out;
  // The last three bytes are U+2028 in UTF-8. It is escaped like the control byte and the
  // characters <, & and >, while the quote and the backslash get a plain backslash.
  AppendJSONString(out, "a\"<&>\\\x01\xe2\x80\xa8");
  EXPECT_EQ(out, R"("a\"\u003c\u0026\u003e\\\u0001\u2028")");
}

}  // namespace
}  // namespace taskweave::common::crypto
