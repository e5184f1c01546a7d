/*
 * Builds ZIP archives through libzip and then edits the finished file's bytes directly. Bytes runs
 * Write on a temporary path and reads the result back, while PatchNameBytes loads an existing
 * archive, alters names in place and rewrites it. Failures come back as a Status or Result
 * carrying a message.
 */
#include "test/support/zipfile/zipfile.h"

#include <unistd.h>
#include <zip.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace taskweave::test::support::zipfile {
namespace {

Result<std::string> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Bytes 50 4b 03 04 give 0x04034b50; the unsigned cast stops a byte of 0x80 or more from
// sign-extending over the others.
std::uint32_t Le32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}
std::uint16_t Le16(const std::string& s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) |
                                    (static_cast<unsigned char>(s[at + 1]) << 8));
}

}  // namespace

Status Write(const std::string& path, const std::vector<Entry>& entries) {
  ::unlink(path.c_str());
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (z == nullptr) return Fail("zip_open failed: " + std::to_string(err));
  for (const auto& e : entries) {
    zip_int64_t idx = -1;
    if (!e.name.empty() && e.name.back() == '/') {
      idx = zip_dir_add(z, e.name.substr(0, e.name.size() - 1).c_str(), ZIP_FL_ENC_RAW);
    } else {
      // The final 0 leaves the buffer with the caller, and libzip reads it only in zip_close, so
      // entries must stay alive and unchanged until then.
      zip_source_t* src = zip_source_buffer(z, e.content.data(), e.content.size(), 0);
      idx = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
      // A successful add hands the source to the archive; only a failed one leaves it to be freed
      // here.
      if (idx < 0) zip_source_free(src);
    }
    if (idx < 0) {
      // Copied first, because zip_discard frees the archive that owns the message.
      std::string why = zip_strerror(z);
      zip_discard(z);
      return Fail("cannot add " + e.name + ": " + why);
    }
    // The mode fills the upper 16 bits: 0100644 (0x81A4) becomes 0x81A40000.
    if (e.unixMode) {
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                       *e.unixMode << 16);
    }
  }
  // A failed close leaves the archive open, so it still has to be discarded.
  if (zip_close(z) != 0) {
    std::string why = zip_strerror(z);
    zip_discard(z);
    return Fail("zip_close failed: " + why);
  }
  return Ok();
}

Result<std::string> Bytes(const std::vector<Entry>& entries) {
  char tmpl[] = "/tmp/tw-zipfile-XXXXXX";
  int fd = ::mkstemp(tmpl);
  if (fd < 0) return Fail("mkstemp failed");
  ::close(fd);
  const std::string path = tmpl;
  auto st = Write(path, entries);
  if (!st) {
    ::unlink(path.c_str());
    return Fail(st.error());
  }
  auto data = ReadAll(path);
  ::unlink(path.c_str());
  return data;
}

Status PatchNameBytes(const std::string& path, char from, char to) {
  auto data = ReadAll(path);
  if (!data) return Fail(data.error());
  std::string& s = *data;
  // Replacing byte for byte keeps every length and offset valid, and the CRCs cover content, not
  // names.
  for (std::size_t i = 0; i + 46 <= s.size(); ++i) {
    const std::uint32_t sig = Le32(s, i);
    std::size_t nameAt = 0, nameLen = 0;
    if (sig == 0x04034b50 && i + 30 <= s.size()) {
      nameLen = Le16(s, i + 26);
      nameAt = i + 30;
    } else if (sig == 0x02014b50) {
      nameLen = Le16(s, i + 28);
      nameAt = i + 46;
    } else {
      continue;
    }
    for (std::size_t k = nameAt; k < nameAt + nameLen && k < s.size(); ++k) {
      if (s[k] == from) s[k] = to;
    }
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(s.data(), static_cast<std::streamsize>(s.size()));
  return out ? Ok() : Fail("cannot write " + path);
}

}  // namespace taskweave::test::support::zipfile
