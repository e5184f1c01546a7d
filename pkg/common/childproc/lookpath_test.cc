/*
 * Runs the executable search against a scratch directory holding a runnable file, a plain file and
 * a subdirectory. A table covers names with and without a slash and compares either the path found
 * or the full error text. A separate test changes the working directory, because matches relative
 * to it have to be refused.
 */
#include "pkg/common/childproc/lookpath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace cp = taskweave::common::childproc;
namespace fs = std::filesystem;

namespace {

class LookPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lookpathXXXXXX";
    dir_ = ::mkdtemp(tmpl);
    Make("prog", 0755);
    Make("plain", 0644);
    fs::create_directory(dir_ + "/sub");
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Make(const std::string& name, mode_t mode) {
    // A file created by ofstream has no execute bits, so the wanted mode is set explicitly
    // afterwards.
    std::ofstream(dir_ + "/" + name) << "#!/bin/sh\n";
    ::chmod((dir_ + "/" + name).c_str(), mode);
  }
  std::string dir_;
};

TEST_F(LookPathTest, RulesAndTexts) {
  struct Case {
    std::string file, path, want, wantErr;
  };
  const std::string d = dir_;
  // An empty wantErr marks a case that must succeed. An empty path still searches the current
  // directory, so the "prog" case with no path relies on there being no such file where the test
  // runs.
  const Case cases[] = {
      {"prog", d, d + "/prog", ""},
      {"prog", "/nonexistent:" + d, d + "/prog", ""},
      {"prog", d + "/sub/../", d + "/prog", ""},
      {"missing", d, "", "exec: \"missing\": executable file not found in $PATH"},
      {"plain", d, "", "exec: \"plain\": executable file not found in $PATH"},
      {"sub", d, "", "exec: \"sub\": executable file not found in $PATH"},
      {"prog", "", "", "exec: \"prog\": executable file not found in $PATH"},
      {d + "/prog", "", d + "/prog", ""},
      {d + "/plain", "", "", "exec: \"" + d + "/plain\": permission denied"},
      {d + "/sub", "", "", "exec: \"" + d + "/sub\": permission denied"},
      {d + "/nope", "", "",
       "exec: \"" + d + "/nope\": stat " + d + "/nope: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto got = cp::LookPathIn(c.file, c.path);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got) << c.file << " in " << c.path << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.file;
    } else {
      ASSERT_FALSE(got) << c.file << " in " << c.path << " gave " << *got;
      EXPECT_EQ(got.error().Text(), c.wantErr);
    }
  }
}

TEST_F(LookPathTest, RelativeMatchIsRefused) {
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  auto empty = cp::LookPathIn("prog", "/nonexistent::");
  auto dot = cp::LookPathIn("prog", ".");
  // Restored before the checks, since a failed ASSERT leaves the function at once and would keep
  // the whole process inside a directory that TearDown removes.
  fs::current_path(before);
  const std::string want =
      "exec: \"prog\": cannot run executable found relative to current directory";
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), want);
  ASSERT_FALSE(dot);
  EXPECT_EQ(dot.error().Text(), want);
}

}  // namespace
