/*
 * Feeds whole multipart bodies to MultipartReader in pieces of several sizes and compares the
 * fields, files or error that come out with a table. Files past the threshold go through FileSinks
 * into a real UploadDir, so the tests also check what is left on disk. Two further tests cover the
 * boundary taken from a Content-Type and the permissions, exclusive creation and removal that
 * UploadDir provides.
 */
#include "pkg/common/httpserver/multipart.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/common/httpserver/upload.h"

namespace taskweave::common::httpserver {
namespace {

namespace fs = std::filesystem;

// Each part brings its own opening boundary line, and its last CRLF belongs to the delimiter that
// follows. Parts and kClose can therefore simply be concatenated, while a body without kClose is a
// truncated one.
std::string Part(std::string_view headers, std::string_view data) {
  return "--XyZ\r\n" + std::string(headers) + "\r\n\r\n" + std::string(data) + "\r\n";
}
std::string Field(std::string_view name, std::string_view value) {
  return Part("Content-Disposition: form-data; name=\"" + std::string(name) + "\"", value);
}
std::string File(std::string_view name, std::string_view filename, std::string_view data) {
  return Part("Content-Disposition: form-data; name=\"" + std::string(name) + "\"; filename=\"" +
                  std::string(filename) + "\"\r\nContent-Type: application/octet-stream",
              data);
}
const std::string kClose = "--XyZ--\r\n";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Multipart, BodiesGiveTheirFieldsAndFilesOrA400Reason) {
  struct Case {
    const char* name;
    std::string body;
    std::string fields;  // "name=value;" each
    std::string files;   // "name:filename:bytes:where;" each (where: mem or file)
    std::string error;
    MultipartLimits limits = {};
  };
  // With 8 bytes allowed in memory, the 100-byte file goes to the sink while `tiny`, 4 bytes,
  // stays.
  MultipartLimits small;
  small.memoryThreshold = 8;
  MultipartLimits twoParts;
  twoParts.maxParts = 2;
  // One KiB over the default limit for a part's header block.
  const std::string header17k(17 * 1024, 'h');
  const Case cases[] = {
      {"fields and a file",
       Field("a", "1") + Field("b", "two") + File("f", "x.bin", "DATA") + kClose, "a=1;b=two;",
       "f:x.bin:DATA:mem;", ""},
      {"delimiter-like bytes in the data",
       File("f", "d", "\r\n--XyY\r\n-XyZ\r\n --XyZ x--XyZ\n--XyZ") + kClose, "",
       "f:d:\r\n--XyY\r\n-XyZ\r\n --XyZ x--XyZ\n--XyZ:mem;", ""},
      {"CRLF at the data's edges", Field("a", "\r\n\r\nab\r\n") + kClose, "a=\r\n\r\nab\r\n;", "",
       ""},
      {"an empty file and an empty field", File("f", "e.txt", "") + Field("z", "") + kClose, "z=;",
       "f:e.txt::mem;", ""},
      {"preamble, padding after the boundary, epilogue",
       "preamble --XyZ no\r\n--XyZ  \t\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n" +
           kClose + "epilogue",
       "a=v;", "", ""},
      {"a part without headers and a quoted name with an escape",
       "--XyZ\r\n\r\nnameless\r\n" + Part("content-disposition: form-data; name=\"q\\\"x\"", "v") +
           kClose,
       "=nameless;q\"x=v;", "", ""},
      {"a file past the memory threshold goes to a file",
       File("f", "big.bin", std::string(100, 'b')) + File("g", "s", "tiny") + kClose, "",
       "f:big.bin:" + std::string(100, 'b') + ":file;g:s:tiny:mem;", "", small},
      {"part header block over the limit", Part("X-Big: " + header17k, "v") + kClose, "", "",
       "multipart: part header block over 16 KiB"},
      {"more parts than the limit", Field("a", "1") + Field("b", "2") + Field("c", "3") + kClose,
       "", "", "multipart: more than 2 parts", twoParts},
      {"a header line without a colon", Part("NoColon", "v") + kClose, "", "",
       "multipart: bad part header"},
      {"bytes after the boundary", "--XyZjunk\r\n\r\nv\r\n" + kClose, "", "",
       "multipart: bad boundary line"},
      {"truncated in a file past the threshold", File("f", "t", std::string(50, 't')), "", "",
       "multipart: body ends before the closing boundary", small},
      {"truncated before any part", "--Xy", "", "",
       "multipart: body ends before the closing boundary"},
      {"an empty body", "", "", "", "multipart: body ends before the closing boundary"},
  };
  for (const Case& c : cases) {
    // Pieces of one byte split every delimiter and CRLF at each possible place; the largest step
    // gives the whole body in one Feed.
    for (std::size_t step :
         {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(step));
      // A new directory for each run, so that the check for leftovers concerns this body alone.
      auto dir = UploadDir::Create();
      ASSERT_TRUE(dir);
      MultipartReader reader("XyZ", c.limits, FileSinks(*dir));
      Status st = Ok();
      // Stops at the first refusal, and Finish is skipped then, so st keeps the first error. An
      // empty body never enters the loop and is refused by Finish.
      for (std::size_t i = 0; i < c.body.size() && st; i += step) {
        st = reader.Feed(std::string_view(c.body).substr(i, step));
      }
      if (st) st = reader.Finish();
      if (!c.error.empty()) {
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().Text(), c.error);
        // The reader is still alive here, so the files must have been removed by the failure
        // itself and not by a destructor.
        EXPECT_TRUE(fs::is_empty(dir->Path())) << "a refused body left a file";
        continue;
      }
      ASSERT_TRUE(st) << st.error().Text();
      std::string fields, files;
      for (const MultipartField& f : reader.Fields()) fields += f.name + "=" + f.value + ";";
      for (const MultipartFile& f : reader.Files()) {
        std::string bytes = f.inMemory ? f.data : ReadFile(f.path);
        // size counts the bytes wherever they went, so it must match the content in memory and on
        // disk alike.
        EXPECT_EQ(f.size, bytes.size());
        files +=
            f.name + ":" + f.filename + ":" + bytes + ":" + (f.inMemory ? "mem" : "file") + ";";
        if (!f.inMemory) {
          // The mask leaves only the permission bits, which must be read and write for the owner
          // and nothing else.
          EXPECT_EQ(fs::status(f.path).permissions() & fs::perms::all,
                    fs::perms::owner_read | fs::perms::owner_write);
        }
      }
      EXPECT_EQ(fields, c.fields);
      EXPECT_EQ(files, c.files);
    }
  }
}

// want holds either the boundary or the error text, as whichever of the two the call returns is
// compared with it.
TEST(Multipart, BoundaryComesFromTheContentType) {
  const std::pair<const char*, const char*> cases[] = {
      {"multipart/form-data; boundary=XyZ", "XyZ"},
      {"Multipart/Form-Data; charset=utf-8; boundary=\"a b'()+_,-./:=?\"", "a b'()+_,-./:=?"},
      {"multipart/form-data", "multipart: no boundary in the Content-Type"},
      {"multipart/form-data; boundary=", "multipart: bad boundary"},
      {"multipart/form-data; boundary=\"trailing \"", "multipart: bad boundary"},
      {"multipart/form-data; boundary=bad\\char", "multipart: bad boundary"},
      {"text/plain; boundary=XyZ", "multipart: Content-Type is not multipart"},
      {"", "multipart: Content-Type is not multipart"},
  };
  for (const auto& [type, want] : cases) {
    SCOPED_TRACE(type);
    auto b = MultipartBoundary(type);
    EXPECT_EQ(b ? *b : b.error().Text(), want);
  }
  // One character over the longest boundary accepted.
  EXPECT_EQ(
      MultipartBoundary("multipart/form-data; boundary=" + std::string(71, 'a')).error().Text(),
      "multipart: bad boundary");
}

// The inner scope ends the directory's life before the last check, which expects it gone along
// with the file and the link inside it.
TEST(UploadDir, FilesAreExclusivePrivateAndGoWithTheDirectory) {
  std::string path;
  {
    auto dir = UploadDir::Create();
    ASSERT_TRUE(dir);
    path = dir->Path();
    // The directory itself is open to its owner only.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_all);
    auto file = dir->NewFile();
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->Write("abc"));
    // A link planted where the next file would go is not followed.
    fs::create_symlink("/dev/null", path + "/part-1");
    // The planted link already holds the name, so creating the file has to fail instead of writing
    // through the link.
    auto second = dir->NewFile();
    EXPECT_FALSE(second);
  }
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace taskweave::common::httpserver
