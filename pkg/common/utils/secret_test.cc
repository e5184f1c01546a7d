#include "pkg/common/utils/secret.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "pkg/common/utils/file.h"
#include "test/support/memory/alloc_probe.h"

namespace taskweave::common::utils {
namespace {

namespace fs = std::filesystem;
namespace probe = taskweave::test::support::memory;

// The whole storage of s, past its size too.
std::string Storage(std::string& s) {
  s.resize(s.capacity());
  return s;
}

bool AllZero(std::string_view s) { return s.find_first_not_of('\0') == std::string_view::npos; }

// A key text long enough to live on the heap, with a marker that nothing else holds; built in
// one block, so that no other freed block holds the marker.
std::string HeapSecret(std::string_view marker) {
  std::string s;
  s.reserve(64 + marker.size());
  s.append(64, 'k').append(marker);
  return s;
}

TEST(SecretBufferTest, NothingOfTheSecretStaysBehind) {
  {
    // A short string keeps its bytes inline; a plain move would leave them in the source.
    std::string source = "pw-123456";
    SecretBuffer b(std::move(source));
    EXPECT_EQ(b.view(), "pw-123456");
    EXPECT_TRUE(AllZero(Storage(source)));
  }
  {
    SecretBuffer a(std::string_view("short-a"));
    SecretBuffer c(std::move(a));
    EXPECT_EQ(c.view(), "short-a");
    EXPECT_TRUE(a.empty());
    SecretBuffer d(std::string_view("other"));
    d = std::move(c);
    EXPECT_EQ(d.view(), "short-a");
    EXPECT_TRUE(c.empty());
  }
  {
    SecretBuffer b(std::string_view("0123456789"));
    b.Shrink(4);
    EXPECT_EQ(b.view(), "0123");
    std::string_view past(b.data() + 4, 6);  // within the inline buffer
    EXPECT_TRUE(AllZero(past));
  }
  // Freed heap blocks: the buffer wipes its own, a plain string does not (the watch works).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer owns operator new and delete, so freed blocks cannot be watched";
#endif
  {
    probe::FreedBlockWatch watch("marker-destroyed");
    { SecretBuffer b(HeapSecret("marker-destroyed")); }
    {
      SecretBuffer a(HeapSecret("marker-destroyed"));
      SecretBuffer c(HeapSecret("marker-destroyed"));
      c = std::move(a);
    }
    EXPECT_EQ(watch.Hits(), 0u);
    { std::string plain = HeapSecret("marker-destroyed"); }
    EXPECT_EQ(watch.Hits(), 1u);
  }
}

TEST(SecretBufferTest, CleanseZeroesTheWholeStorage) {
  std::string s = HeapSecret("x");
  s.resize(10);
  Cleanse(s);
  EXPECT_TRUE(s.empty());
  EXPECT_TRUE(AllZero(Storage(s)));
  std::vector<std::uint8_t> v{1, 2, 3};
  Cleanse(v.data(), v.size());
  EXPECT_EQ(v, std::vector<std::uint8_t>(3, 0));
  Cleanse(nullptr, 0);
}

class ReadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tw-readfile-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& content) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string dir_;
};

TEST_F(ReadFileTest, ErrorsCarryTheRealReason) {
  const std::string file = Write("f", "x");
  struct Case {
    std::string path, text;
  } cases[] = {
      {dir_ + "/missing", "open " + dir_ + "/missing: no such file or directory"},
      {file + "/below", "open " + file + "/below: not a directory"},
      {dir_, "read " + dir_ + ": is a directory"},
  };
  for (const auto& c : cases) {
    auto r = ReadFile(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().Text(), c.text);
    auto s = ReadSecretFile(c.path);
    ASSERT_FALSE(s) << c.path;
    EXPECT_EQ(s.error().Text(), c.text);
  }
}

TEST_F(ReadFileTest, UnreadableFileIsPermissionDenied) {
  const std::string file = Write("locked", "x");
  ASSERT_EQ(::chmod(file.c_str(), 0), 0);
  const std::string want = "open " + file + ": permission denied";
  if (::geteuid() != 0) {
    auto r = ReadFile(file);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), want);
    return;
  }
  // Root reads anything: look from an unprivileged child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(2);
        auto r = ReadFile(file);
        std::fputs(r ? "read" : r.error().Text().c_str(), stderr);
        std::_Exit(r ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "^open .*/locked: permission denied$");
}

TEST_F(ReadFileTest, ReadsWholeFilesOfEverySize) {
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{8191}, std::size_t{200000}}) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 26);
    const std::string p = Write("s" + std::to_string(size), content);
    EXPECT_EQ(ReadFile(p).value(), content) << size;
    EXPECT_EQ(ReadSecretFile(p).value().view(), content) << size;
  }
  // Files without a length (as in /proc) grow the buffer.
  auto status = ReadSecretFile("/proc/self/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->view().substr(0, 5), "Name:");
  EXPECT_GT(status->size(), 512u);
}

TEST_F(ReadFileTest, SecretFileLeavesNoCopyInFreedBlocks) {
  // Large enough that a reader appending in slices would regrow its string several times.
  const std::string key = std::string(100000, 'k') + "-marker-of-the-key";
  const std::string p = Write("key.pem", key);
  probe::FreedBlockWatch watch("-marker-of-the-key");
  {
    auto r = ReadSecretFile(p);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), key.size());
  }
  EXPECT_EQ(watch.Hits(), 0u);
}

}  // namespace
}  // namespace taskweave::common::utils
