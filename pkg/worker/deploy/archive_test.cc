// Archive extraction against archives built by the test with libzip: names that escape, links,
// lying sizes, limits, existing targets and write failures.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "pkg/worker/deploy/deploy.h"

namespace taskweave::worker::deploy {
namespace {

namespace fs = std::filesystem;

// The trailing flags are given by position in the case table: a third value of true makes a
// directory, false followed by true a symbolic link whose target is data.
struct Entry {
  std::string name;  // raw bytes
  std::string data;
  bool dir = false;
  bool symlink = false;
};

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteZip(const std::string& path, const std::vector<Entry>& entries) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr) << err;
  for (const auto& e : entries) {
    zip_int64_t idx;
    if (e.dir) {
      // The names are declared as CP437, where any byte is legal, so the GB18030 case can store
      // bytes that are not valid UTF-8.
      idx = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_CP437);
    } else {
      // The final 0 leaves ownership of the buffer with the caller, and libzip reads it no earlier
      // than zip_close. The entries must therefore outlive this function's last call.
      zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
      ASSERT_NE(src, nullptr);
      idx = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_CP437);
    }
    ASSERT_GE(idx, 0) << e.name << ": " << zip_strerror(z);
    if (e.symlink) {
      // For Unix entries the file mode sits in the upper 16 bits of the external attributes;
      // S_IFLNK there turns an ordinary entry into a link.
      ASSERT_EQ(zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0,
                                                 ZIP_OPSYS_UNIX, (S_IFLNK | 0777u) << 16),
                0);
    }
  }
  ASSERT_EQ(zip_close(z), 0);
}

// Rewrites the uncompressed size of every entry (local and central headers) to `size`.
void LieAboutSizes(const std::string& path, std::uint32_t size) {
  std::string b = ReadAll(path);
  auto patch = [&](const char* sig, std::size_t offset) {
    // Finds each header by its signature and overwrites the four size bytes at a fixed distance
    // from it: 22 in a local header, 24 in a central one. The value is copied in host byte order,
    // which fits the little-endian format on a little-endian machine.
    for (std::size_t p = b.find(sig); p != std::string::npos; p = b.find(sig, p + 4)) {
      std::memcpy(&b[p + offset], &size, 4);
    }
  };
  patch("PK\x03\x04", 22);
  patch("PK\x01\x02", 24);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << b;
}

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs apart, and leftovers from an earlier run
    // with the same id are removed first.
    root_ = fs::temp_directory_path() /
            ("tw-archive-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "out");
    // The case table is built around these limits: 11 entries exceed the count of 10,
    // a/b/c/d/e.txt is too deep for 4, and 2 MiB of zeros exceeds 1 MB unpacked.
    limits_.FileCountsMax = 10;
    limits_.DirDepthMax = 4;
    limits_.UnzipFileSizeMaxMB = 1;
    limits_.ZipFileSizeMaxMB = 10;
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  config::CodePackage limits_;
};

TEST_F(ArchiveTest, EntryTable) {
  // One such entry of 600 KiB fits the 1 MB limit, two make 1200 KiB and do not, so the failure
  // must come from the running total at the second entry.
  const std::string big(600 * 1024, 'x');
  struct Case {
    std::string label;
    std::vector<Entry> entries;
    std::string error;                                               // empty: success
    std::function<void(ArchiveTest&, const fs::path&)> before = {};  // prepares out/
    std::function<void(const fs::path&)> check = {};
    std::function<void(const std::string&)> patch = {};
    std::function<void()> limit = {};  // changes the process around the call
    std::function<void()> unlimit = {};
  };
  std::vector<Case> cases = {
      {"traversal",
       {{"ok.txt", "1"}, {"../evil.txt", "x"}},
       "zip file targetFilePath [../evil.txt] is invalid",
       nullptr,
       [&](const fs::path& out) {
         EXPECT_TRUE(fs::exists(out / "ok.txt"));  // written before the bad entry stays
         EXPECT_FALSE(fs::exists(out.parent_path() / "evil.txt"));
       }},
      {"absolute name",
       {{"/tmp/tw-abs-entry", "x"}},
       "zip file targetFilePath [/tmp/tw-abs-entry] is invalid",
       nullptr,
       [](const fs::path&) { EXPECT_FALSE(fs::exists("/tmp/tw-abs-entry")); }},
      {"symbolic link",
       {{"link", "../../../../etc/passwd", false, true}},
       "zip file targetFilePath [link] is invalid",
       nullptr,
       [](const fs::path& out) { EXPECT_FALSE(fs::exists(fs::symlink_status(out / "link"))); }},
      {"declared size below the real one",
       {{"zeros", std::string(2 * 1024 * 1024, '\0')}},
       "unzip file size is out of range 1",
       nullptr,
       [](const fs::path& out) { EXPECT_FALSE(fs::exists(out / "zeros")); },
       [](const std::string& path) { LieAboutSizes(path, 10); }},
      {"GB18030 name",
       {{"\xd6\xd0\xce\xc4/\xce\xc4.txt", "hello"}},
       "",
       nullptr,
       [](const fs::path& out) {
         // The same name in UTF-8: extraction is expected to convert the GB18030 bytes of both the
         // directory and the file.
         EXPECT_EQ(ReadAll(out / "\xe4\xb8\xad\xe6\x96\x87" / "\xe6\x96\x87.txt"), "hello");
       }},
      {"depth",
       {{"a/b/c/d/e.txt", "x"}},
       "zip file targetFilePath [a/b/c/d/e.txt] is invalid",
       nullptr,
       [](const fs::path& out) { EXPECT_FALSE(fs::exists(out / "a")); }},
      {"count + 1",
       {{"1", "x"},
        {"2", "x"},
        {"3", "x"},
        {"4", "x"},
        {"5", "x"},
        {"6", "x"},
        {"7", "x"},
        {"8", "x"},
        {"9", "x"},
        {"10", "x"},
        {"11", "x"}},
       "too many file in package",
       nullptr,
       [](const fs::path& out) { EXPECT_TRUE(fs::is_empty(out)); }},
      {"existing target",
       {{"exists.txt", "new"}, {"other.txt", "o"}},
       "",
       [](ArchiveTest&, const fs::path& out) { std::ofstream(out / "exists.txt") << "old"; },
       [](const fs::path& out) {
         // A file already in place keeps its content, and extraction goes on to the next entry
         // without an error.
         EXPECT_EQ(ReadAll(out / "exists.txt"), "old");
         EXPECT_EQ(ReadAll(out / "other.txt"), "o");
       }},
      {"directory after its file",
       {{"d/f.txt", "f"}, {"d/", "", true}, {"e/", "", true}},
       "",
       nullptr,
       [](const fs::path& out) {
         // The directory exists by the time its own entry arrives, and that entry must neither
         // fail nor empty it.
         EXPECT_EQ(ReadAll(out / "d" / "f.txt"), "f");
         EXPECT_TRUE(fs::is_directory(out / "e"));
       }},
      {"unpacked total passes the limit at entry 2",
       {{"a", big}, {"b", big}},
       "unzip file size is out of range 1",
       nullptr,
       [](const fs::path& out) {
         EXPECT_TRUE(fs::exists(out / "a"));
         EXPECT_FALSE(fs::exists(out / "b"));
       }},
      {"modes 0755 under umask 077",
       {{"m/x.sh", "#!/bin/sh\n"}},
       "",
       nullptr,
       [](const fs::path& out) {
         struct stat st {};
         ASSERT_EQ(::stat((out / "m").c_str(), &st), 0);
         // A umask of 077 would reduce 0755 to 0700, so the full mode shows that extraction does
         // not depend on the umask of the process.
         EXPECT_EQ(st.st_mode & 07777, 0755u);
         ASSERT_EQ(::stat((out / "m" / "x.sh").c_str(), &st), 0);
         EXPECT_EQ(st.st_mode & 07777, 0755u);
       },
       nullptr,
       [] { ::umask(077); },
       [] { ::umask(022); }},
      {"write failure",
       {{"large.bin", std::string(64 * 1024, 'w')}},
       "write file error: File too large",
       nullptr,
       [](const fs::path& out) { EXPECT_FALSE(fs::exists(out / "large.bin")); },
       nullptr,
       [] {
         ::signal(SIGXFSZ, SIG_IGN);
         // Writes past 4096 bytes now fail, and with SIGXFSZ ignored they return an error where
         // the signal would end the test process. Just the soft limit is lowered, so it can be
         // raised again afterwards.
         rlimit r{4096, RLIM_INFINITY};
         ::setrlimit(RLIMIT_FSIZE, &r);
       },
       [] {
         rlimit r{RLIM_INFINITY, RLIM_INFINITY};
         ::setrlimit(RLIMIT_FSIZE, &r);
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path out = root_ / "out";
    // The cases share one directory, so it is emptied first; otherwise files of an earlier case
    // would satisfy or break the checks of a later one.
    fs::remove_all(out);
    fs::create_directories(out);
    const std::string zipPath = (root_ / "pkg.zip").string();
    WriteZip(zipPath, c.entries);
    if (c.patch) c.patch(zipPath);
    if (c.before) c.before(*this, out);
    // Process-wide settings are applied after the archive is written and undone before the results
    // are judged. The file size limit would otherwise hit WriteZip too, and a failing ASSERT would
    // leave the test with the setting still active.
    if (c.limit) c.limit();
    Status s = ExtractArchiveFile(zipPath, out.string(), limits_);
    if (c.unlimit) c.unlimit();
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().Text();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), c.error);
    }
    // Runs for failing cases as well, since what a refused archive leaves on disk is part of the
    // expected result.
    if (c.check) c.check(out);
  }
}

}  // namespace
}  // namespace taskweave::worker::deploy
