#include "pkg/cli/pkg/verify/verify.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "pkg/cli/pkg/colorprint/colorprint.h"
#include "pkg/cli/utils/utils.h"

namespace taskweave::cli::pkg::verify {
namespace {

namespace fs = std::filesystem;

class CliVerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("cli-verify-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A ZIP made with libzip: `fill` adds its entries.
  std::string MakeZip(const std::string& name, const std::function<void(zip_t*)>& fill) {
    const std::string path = (dir_ / name).string();
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    EXPECT_NE(z, nullptr);
    fill(z);
    EXPECT_EQ(zip_close(z), 0) << zip_strerror(z);
    return path;
  }
  static void AddFile(zip_t* z, const std::string& name, std::size_t zeros) {
    static const std::string buffer(4 << 20, '\0');
    EXPECT_LE(zeros, buffer.size());
    zip_source_t* src = zip_source_buffer(z, buffer.data(), zeros, 0);
    zip_int64_t i = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(i, 0) << zip_strerror(z);
    zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_DEFLATE, 1);
  }

  fs::path dir_;
};

TEST_F(CliVerifyTest, FilesAndPackages) {
  std::ofstream(dir_ / "empty");
  fs::create_directories(dir_ / "d");
  std::ofstream(dir_ / "notzip") << "plain text";
  // A sparse file: big by its size, nothing on disk.
  const auto sized = [&](const std::string& name, std::uintmax_t size) {
    std::ofstream(dir_ / name);
    fs::resize_file(dir_ / name, size);
    return (dir_ / name).string();
  };
  std::string twentyOne, twentyDir;
  for (int i = 0; i < 21; ++i) twentyOne += (i ? "/" : "") + std::string("n");
  for (int i = 0; i < 20; ++i) twentyDir += "d/";
  constant::CliConfig oneMiB;
  oneMiB.UnzipFileSizeMaxMB = 1;
  const constant::CliConfig defaults;

  struct Case {
    std::string name;
    std::string path;
    const constant::CliConfig* cfg;
    std::string error;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"empty path", "", &defaults, "file path is empty, please enter path"},
      {"4096 bytes", "/" + std::string(4095, 'x'), &defaults, "file path doesn't exist"},
      {"4097 bytes", "/" + std::string(4096, 'x'), &defaults, "file path length is too long"},
      {"missing", (dir_ / "none").string(), &defaults, "file path doesn't exist"},
      {"directory", (dir_ / "d").string(), &defaults, "file is not a regular file"},
      {"empty file", (dir_ / "empty").string(), &defaults, "file is empty"},
      {"not a zip", (dir_ / "notzip").string(), &defaults, "Not a zip archive"},
      {"300 MiB passes the size test", sized("at", 314572800), &defaults, "Not a zip archive"},
      {"one byte more", sized("over", 314572801), &defaults,
       "the maximum size of the ZIP archive is 300 MB"},
      {"30000 entries",
       MakeZip("30000.zip",
               [](zip_t* z) {
                 for (int i = 0; i < 30000; ++i)
                   zip_dir_add(z, ("d" + std::to_string(i)).c_str(), 0);
               }),
       &defaults, ""},
      {"30001 entries",
       MakeZip("30001.zip",
               [](zip_t* z) {
                 for (int i = 0; i < 30001; ++i)
                   zip_dir_add(z, ("d" + std::to_string(i)).c_str(), 0);
               }),
       &defaults, "the maximum number of files in the zip archive is 30000"},
      {"21 names", MakeZip("deep.zip", [&](zip_t* z) { AddFile(z, twentyOne, 1); }), &defaults,
       "the maximum depth of the ZIP archive directory is 20"},
      {"a directory of 20 names",
       MakeZip("deepdir.zip", [&](zip_t* z) { zip_dir_add(z, twentyDir.c_str(), 0); }), &defaults,
       "the maximum depth of the ZIP archive directory is 20"},
      {"unpacked size at the limit",
       MakeZip("at.zip",
               [](zip_t* z) {
                 AddFile(z, "a", 524288);
                 zip_dir_add(z, "dir", 0);
                 AddFile(z, "dir/b", 524288);
               }),
       &oneMiB, ""},
      {"unpacked size one byte over",
       MakeZip("over.zip",
               [](zip_t* z) {
                 AddFile(z, "a", 524288);
                 AddFile(z, "b", 524289);
               }),
       &oneMiB, "the maximum size of the ZIP archive after decompression is 1 MB"},
  };
  for (const auto& c : cases) {
    auto st = CheckZIPFile(c.path, *c.cfg);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Text(), c.error) << c.name;
    }
  }
}

TEST_F(CliVerifyTest, NamesOverATable) {
  struct Case {
    std::function<Status(std::string_view)> check;
    std::string input;
    std::optional<Error> want;  // nothing: passes
  };
  const std::string longName = "a" + std::string(126, 'b') + "c";
  const std::vector<Case> cases = {
      {CheckFunctionName, "", ErrFunctionNameRequired()},
      {CheckFunctionName, "f", std::nullopt},
      {CheckFunctionName, "0-system-f", ErrFunctionNameSyntax()},
      {CheckFunctionName, "my-func-1", std::nullopt},
      {CheckFunctionName, "f-", ErrFunctionNameSyntax()},
      {CheckFunctionName, "Fn", ErrFunctionNameSyntax()},
      {CheckFunctionName, longName, std::nullopt},
      {CheckFunctionName, longName + "d", ErrFunctionNameSyntax()},
      {CheckRuntime, "go1.13", std::nullopt},
      {CheckRuntime, "Go1.13",
       Error("runtime is not in [nodejs10.15.2 java1.8 python3.7 python3.8 go1.13]")},
      {CheckVersionNum, "$latest", std::nullopt},
      {CheckVersionNum, "12", std::nullopt},
      {CheckVersionNum, "012", ErrVersion()},
      {CheckVersionNum, "", ErrVersion()},
      {CheckVersionNum, "latest", ErrVersion()},
      {CheckLayerName, "", Error("layerName is empty")},
      {CheckLayerName, "a", ErrLayerName()},
      {CheckLayerName, "ab", std::nullopt},
      {CheckLayerName, "a" + std::string(30, '-') + "b", std::nullopt},
      {CheckLayerName, "a" + std::string(31, 'c') + "b", ErrLayerName()},
      {CheckServiceName, "", ErrServiceRequired()},
      {CheckServiceName, "system", std::nullopt},
      {CheckServiceName, "sys-tem", ErrServiceNameSyntax()},
      {CheckServiceName, std::string(17, 'a'), ErrServiceNameSyntax()},
  };
  for (const auto& c : cases) {
    auto st = c.check(c.input);
    if (!c.want) {
      EXPECT_TRUE(st) << c.input << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.input;
      EXPECT_EQ(st.error(), *c.want) << c.input;
    }
  }
  // The same error every time.
  EXPECT_EQ(&ErrVersion(), &ErrVersion());
}

TEST(CliTextTest, ColourCodesAndURLEncode) {
  using namespace colorprint;
  EXPECT_EQ(getColorCode(2, false, 0, false), "31");
  EXPECT_EQ(getColorCode(3, true, 5, false), "92;44");
  EXPECT_EQ(getColorCode(9, false, 9, true), "0");
  EXPECT_EQ(getColorCode(0, false, 4, true), "103");
  EXPECT_EQ(getPrintString("ok", 0, false, 0, false), "ok");
  EXPECT_EQ(getPrintString("no", 2, false, 0, false), "\x1b[31mno\x1b[0m");
  std::ostringstream out;
  PrintFail(out, "failed to dial a:1, error ", "refused", "\n");
  EXPECT_EQ(out.str(), "failed to dial a:1, error \x1b[31mrefused\x1b[0m\n");

  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"0-system-a b*", "0-system-a%20b%2A"},
      {"a~b_c.d-e", "a~b_c.d-e"},
      {"x+y/z?&=", "x%2By%2Fz%3F%26%3D"},
      {"é", "%C3%A9"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cli::utils::URLEncode(in), want) << in;

  std::istringstream one("x");
  EXPECT_EQ(cli::utils::ReadOneByte(one).value(), 'x');
  EXPECT_EQ(cli::utils::ReadOneByte(one).error().Text(), "EOF");
  EXPECT_EQ(cli::utils::ErrMaxLengthExceeded().Text(), "maximum byte limit (512) exceeded");
}

}  // namespace
}  // namespace taskweave::cli::pkg::verify
