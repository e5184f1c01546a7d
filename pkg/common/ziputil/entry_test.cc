/*
 * Exercises the entry checks in two ways. Tables drive the pure name and type checks directly, and
 * a real archive written to the temporary directory drives ValidEntry through libzip. That archive
 * holds one entry for each outcome, in a fixed order that the indices in the test rely on.
 */
#include "pkg/common/ziputil/entry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <string>

#include "test/support/zipfile/zipfile.h"

namespace taskweave::common::ziputil {
namespace {

namespace zipfile = ::taskweave::test::support::zipfile;

// Only a whole segment equal to ".." is refused, so "a..b/c" passes while "a/.." fails. A depth of
// 0 refuses even "x", which has one part.
TEST(ZipEntryTest, Names) {
  struct Case {
    std::string name;
    std::int64_t depth;
    bool ok;
  } cases[] = {
      {"a/b/c.txt", 3, true},
      {"a/b/c.txt", 2, false},
      {"a//c", 2, false},
      {"../x", 5, false},
      {"a/../../x", 5, false},
      {"/etc/x", 5, false},
      {"~/x", 5, false},
      {"", 5, false},
      {"a..b/c", 5, true},
      {"a\\..\\b", 5, false},
      {"a/b/", 3, true},
      {"a/b/", 2, false},
      {"a/..", 5, false},
      {"..", 5, false},
      {"a/~/b", 5, false},
      {"x", 0, false},
      {std::string("a\0b", 3), 5, false},
      {"./a", 5, true},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidEntryName(c.name, c.depth), c.ok) << c.name;
}

// The last row carries link bits but passes, because the mode is read only for Unix entries.
TEST(ZipEntryTest, TypesFromExternalAttributes) {
  struct Case {
    std::uint8_t opsys;
    std::uint32_t mode;
    bool ok;
  } cases[] = {
      {ZIP_OPSYS_UNIX, S_IFREG | 0644, true},
      {ZIP_OPSYS_UNIX, S_IFDIR | 0755, true},
      {ZIP_OPSYS_UNIX, 0644, true},
      {ZIP_OPSYS_UNIX, S_IFLNK | 0777, false},
      {ZIP_OPSYS_UNIX, S_IFIFO | 0644, false},
      {ZIP_OPSYS_UNIX, S_IFCHR | 0644, false},
      {ZIP_OPSYS_UNIX, S_IFBLK | 0644, false},
      {ZIP_OPSYS_UNIX, S_IFSOCK | 0644, false},
      {ZIP_OPSYS_DOS, S_IFLNK | 0777, true},
  };
  for (const auto& c : cases) {
    // The shift puts the mode in the upper half, where PlainEntryType looks for it.
    EXPECT_EQ(PlainEntryType(c.opsys, c.mode << 16), c.ok) << std::oct << c.mode;
  }
}

TEST(ZipEntryTest, EntriesOfAnArchive) {
  const std::string path = ::testing::TempDir() + "/entries.zip";
  ASSERT_TRUE(zipfile::Write(path, {{"dir/", "", S_IFDIR | 0755},
                                    {"dir/ok.js", "x", S_IFREG | 0644},
                                    {"link", "/etc/passwd", S_IFLNK | 0777},
                                    {"aQ../../x", "y", S_IFREG | 0644}}));
  // A NUL inside a stored name: libzip reads the name at its stored length (the NUL does not
  // cut it short), so the escaping rest is still seen and refused.
  ASSERT_TRUE(zipfile::PatchNameBytes(path, 'Q', '\0'));
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  ASSERT_NE(z, nullptr) << err;
  EXPECT_TRUE(ValidEntry(z, 0, 5));
  EXPECT_TRUE(ValidEntry(z, 1, 5));
  // "dir/ok.js" has two parts, so it passes with a depth of 5 and fails with 1.
  EXPECT_FALSE(ValidEntry(z, 1, 1));
  EXPECT_FALSE(ValidEntry(z, 2, 5));
  const char* name = zip_get_name(z, 3, ZIP_FL_ENC_RAW);
  ASSERT_NE(name, nullptr);
  // The stored name is 9 bytes long; a name cut at the patched byte would have a size of 1.
  EXPECT_EQ(std::string(name).size(), 9u);
  EXPECT_FALSE(ValidEntry(z, 3, 5));
  zip_discard(z);
}

}  // namespace
}  // namespace taskweave::common::ziputil
