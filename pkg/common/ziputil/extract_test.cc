/*
 * Tests the extractor on real archives in a fresh temporary directory. The fixture writes and
 * opens the archive, each test extracts entries by index, and the results are then checked on
 * disk, in the remaining budget and in the error text. One test changes the size in the archive's
 * headers before opening it, to show that the declared size limits the output.
 */
#include "pkg/common/ziputil/extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "test/support/zipfile/zipfile.h"

namespace taskweave::common::ziputil {
namespace {

namespace zipfile = ::taskweave::test::support::zipfile;

// Closes the archive without writing changes when the fixture is destroyed; the null test covers
// an open that failed or never happened.
struct OpenArchive {
  zip_t* z = nullptr;
  ~OpenArchive() {
    if (z != nullptr) zip_discard(z);
  }
};

// dest_ is only named here, not created, so the extractor has to make it along with the other
// missing parents.
class ExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "extract-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    dest_ = root_ + "/out";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  // Meant for one call per test: a second call would replace the handle in archive_ without
  // closing the first.
  zip_t* Open(const std::vector<zipfile::Entry>& entries) {
    const std::string path = root_ + "/a.zip";
    EXPECT_TRUE(zipfile::Write(path, entries));
    archive_.z = zip_open(path.c_str(), ZIP_RDONLY, nullptr);
    return archive_.z;
  }
  static mode_t Mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    // Keeps the permission and special bits and drops the file type.
    return st.st_mode & 07777;
  }
  std::string root_, dest_;
  OpenArchive archive_;
};

TEST(ZipNameTest, GB18030Names) {
  // "\xd6\xd0\xce\xc4" is "中文" in GB18030.
  auto d = DecodeGB18030("dir/\xd6\xd0\xce\xc4.txt");
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(*d, "dir/\xe4\xb8\xad\xe6\x96\x87.txt");
  // 0x81 starts a multi-byte sequence, and nothing follows it.
  EXPECT_FALSE(DecodeGB18030("bad\x81"));
}

TEST_F(ExtractTest, ModesAreTheCallersWhateverTheUmask) {
  zip_t* z = Open({{"d/"}, {"d/e/f.txt", "hello"}});
  ASSERT_NE(z, nullptr);
  const mode_t old = ::umask(077);
  ByteBudget budget{1 << 20, 1};
  for (zip_uint64_t i = 0; i < 2; ++i) {
    auto r = ExtractZipFile(z, i, dest_, budget, {0700, 0600});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, ExtractResult::kWritten);
  }
  ::umask(old);
  EXPECT_EQ(Mode(dest_ + "/d"), 0700u);
  EXPECT_EQ(Mode(dest_ + "/d/e"), 0700u) << "a missing parent gets the directory mode";
  EXPECT_EQ(Mode(dest_ + "/d/e/f.txt"), 0600u);
  // Only the five bytes of "hello" are counted; the directory entry costs nothing.
  EXPECT_EQ(budget.remaining, (1 << 20) - 5);
  std::string reason;
  auto again = ExtractZipFile(z, 1, dest_, budget, {0700, 0600}, &reason);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, ExtractResult::kSkipped);
  EXPECT_NE(reason.find("already exists"), std::string::npos) << reason;
}

TEST_F(ExtractTest, BudgetAndEscapingNamesFail) {
  zip_t* z = Open({{"big.txt", std::string(3000, 'x')}, {"../up.txt", "x"}});
  ASSERT_NE(z, nullptr);
  // The two numbers are independent: 1000 bytes are what stops the extraction, and 7 only appears
  // in the message.
  ByteBudget budget{1000, 7};
  auto big = ExtractZipFile(z, 0, dest_, budget, {0755, 0644});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "unzip file size is out of range 7");
  EXPECT_FALSE(std::filesystem::exists(dest_ + "/big.txt")) << "the partial file is removed";
  auto up = ExtractZipFile(z, 1, dest_, budget, {0755, 0644});
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().Text(), "zip file targetFilePath [../up.txt] is invalid");
  // From dest_ the name "../up.txt" would lead to root_, so that is where a stray file would be.
  EXPECT_FALSE(std::filesystem::exists(root_ + "/up.txt"));
}

// Sets the uncompressed size of the archive's one entry in its local and central headers.
void PatchDeclaredSize(const std::string& path, std::uint32_t size) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string bytes = ss.str();
  auto put = [&](std::size_t at) {
    // ZIP stores numbers with the lowest byte first, so a size of 10 is written as 0a 00 00 00.
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((size >> (8 * i)) & 0xff);
  };
  // The first match of each signature is the right one, because the archive has a single entry.
  const std::size_t local = bytes.find("PK\x03\x04");
  const std::size_t central = bytes.find("PK\x01\x02");
  ASSERT_NE(local, std::string::npos);
  ASSERT_NE(central, std::string::npos);
  // In the ZIP format the uncompressed size is at offset 22 of a local header and at offset 24 of
  // a central one.
  put(local + 22);
  put(central + 24);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST_F(ExtractTest, AnEntryNeverWritesMoreThanItDeclares) {
  const std::string path = root_ + "/liar.zip";
  ASSERT_TRUE(zipfile::Write(path, {{"liar.txt", std::string(4000, 'a')}}));
  // Has to come before zip_open, which reads the central directory.
  PatchDeclaredSize(path, 10);
  archive_.z = zip_open(path.c_str(), ZIP_RDONLY, nullptr);
  ASSERT_NE(archive_.z, nullptr);
  ByteBudget budget{1 << 20, 1};
  auto r = ExtractZipFile(archive_.z, 0, dest_, budget, {0755, 0644});
  ASSERT_FALSE(r) << "4000 bytes written for an entry that declares 10";
  EXPECT_EQ(r.error().Text(), "unzip file size is out of range 1");
  EXPECT_FALSE(std::filesystem::exists(dest_ + "/liar.txt"));
  // Some of the 10 declared bytes may have been counted before the failure, so this is a lower
  // bound and not an exact value.
  EXPECT_GE(budget.remaining, (1 << 20) - 10);
}

}  // namespace
}  // namespace taskweave::common::ziputil
