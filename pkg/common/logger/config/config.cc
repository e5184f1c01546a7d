/*
 * Loads the JSON log configuration and hands back a record that has passed its checks. GetCoreInfo
 * reads the whole file, then runs ParseCoreInfo, ValidateFields, ValidateFilePath and MakeDirs in
 * that order and stops at the first failure, so a record refused by validation creates no
 * directory. Parsing starts from a zeroed record, which lets validation treat zero or empty as
 * "not given" for the required values. Failures travel as Status or Result values; the exception
 * thrown by the JSON parser is turned into one as well.
 */
#include "pkg/common/logger/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "pkg/common/utils/ascii.h"
#include "pkg/common/utils/utils.h"

namespace taskweave::common::logger::config {
namespace {

using Json = nlohmann::ordered_json;

// Lowers just the first letter, so the system text reads on after a prefix: "No such file or
// directory" becomes "no such file or directory".
std::string LowerErrno(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// A null leaves `out` as it was. Fractions such as 1.5, strings and numbers beyond the int64_t
// range are errors, not roundings.
Status ReadInt(const Json& v, std::string_view key, int64_t& out) {
  if (v.is_null()) return Ok();
  // The parser stores non-negative integers as unsigned, so in parsed text this branch takes the
  // negative ones. The explicit test is needed because is_number_integer() is true for both forms.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return Ok();
  }
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    // 9223372036854775807 still fits; one more falls through to the error below instead of
    // wrapping to a negative value.
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(u);
      return Ok();
    }
  }
  return Fail("json: cannot unmarshal " + v.dump() + " into field " + std::string(key) +
              " of type int");
}

Status ReadBool(const Json& v, std::string_view key, bool& out) {
  if (v.is_null()) return Ok();
  if (!v.is_boolean()) {
    return Fail("json: cannot unmarshal " + v.dump() + " into field " + std::string(key) +
                " of type bool");
  }
  out = v.get<bool>();
  return Ok();
}

Status ReadString(const Json& v, std::string_view key, std::string& out) {
  if (v.is_null()) return Ok();
  if (!v.is_string()) {
    return Fail("json: cannot unmarshal " + v.dump() + " into field " + std::string(key) +
                " of type string");
  }
  out = v.get<std::string>();
  return Ok();
}

// A null removes the rolling section, unlike the scalar readers, which keep the earlier value on
// null.
Status ReadRolling(const Json& v, std::optional<RollingInfo>& out) {
  if (v.is_null()) {
    out.reset();
    return Ok();
  }
  if (!v.is_object()) {
    return Fail("json: cannot unmarshal " + v.dump() + " into field rolling of type object");
  }
  // Starts from zeros rather than the defaults in RollingInfo, so that ValidateFields can detect
  // an omitted member. A section already present is kept and updated, which matters when the key
  // occurs twice in different letter case.
  if (!out) out = RollingInfo{0, 0, 0, false};
  for (const auto& [key, value] : v.items()) {
    Status st;
    if (utils::EqualFoldAscii(key, "maxsize")) {
      st = ReadInt(value, "rolling.maxsize", out->MaxSize);
    } else if (utils::EqualFoldAscii(key, "maxbackups")) {
      st = ReadInt(value, "rolling.maxbackups", out->MaxBackups);
    } else if (utils::EqualFoldAscii(key, "maxage")) {
      st = ReadInt(value, "rolling.maxage", out->MaxAge);
    } else if (utils::EqualFoldAscii(key, "compress")) {
      st = ReadBool(value, "rolling.compress", out->Compress);
    }
    // A key that matches no branch leaves `st` successful, so unknown members are ignored.
    if (!st) return st;
  }
  return Ok();
}

// Both bounds are inclusive.
Status CheckRange(std::string_view name, int64_t v, int64_t lo, int64_t hi) {
  if (v < lo || v > hi) {
    return Fail("field " + std::string(name) + " is " + std::to_string(v) + ", expect " +
                std::to_string(lo) + " to " + std::to_string(hi));
  }
  return Ok();
}

// Creates missing parents first by recursion. For a missing "/a/b/" the parent is "/a/b"; once
// that exists, the final mkdir of "/a/b/" reports EEXIST, which is accepted.
Status MakeDirs(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail("mkdir " + dir + ": not a directory");
  }
  size_t slash = dir.find_last_of('/');
  // A slash at position 0 is the root and needs no creation; stopping there also ends the
  // recursion.
  if (slash != std::string::npos && slash > 0) {
    auto parent = MakeDirs(dir.substr(0, slash), mode);
    if (!parent) return parent;
  }
  // EEXIST also covers another process creating the directory between the stat and this call. The
  // umask can narrow `mode` further.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return Fail("mkdir " + dir + ": " + LowerErrno(errno));
  }
  return Ok();
}

}  // namespace

const CoreInfo& DefaultCoreInfo() {
  // Values are matched to the members of CoreInfo by position, so reordering that struct changes
  // their meaning: here Tick is 10, First 10 and Thereafter 5.
  static const CoreInfo info{
      RollingInfo{400, 1, 1, true}, "/home/zd/log", "INFO", 10, 10, 5, false, false};
  return info;
}

Result<CoreInfo> ParseCoreInfo(std::string_view text) {
  Json doc;
  try {
    // Empty text is a parse error too, so an empty file fails while a missing one gives the
    // defaults.
    doc = Json::parse(text);
  } catch (const std::exception& e) {
    return Fail(std::string("invalid log config json: ") + e.what());
  }
  if (!doc.is_object()) {
    return Fail("json: cannot unmarshal " + std::string(doc.type_name()) +
                " into log config object");
  }
  CoreInfo info;
  // Keys match regardless of letter case. "Tick" and "tick" are distinct to the parser, so both
  // are visited in document order and the later non-null value stays.
  for (const auto& [key, value] : doc.items()) {
    Status st;
    if (utils::EqualFoldAscii(key, "rolling")) {
      st = ReadRolling(value, info.Rolling);
    } else if (utils::EqualFoldAscii(key, "filepath")) {
      st = ReadString(value, "filepath", info.FilePath);
    } else if (utils::EqualFoldAscii(key, "level")) {
      st = ReadString(value, "level", info.Level);
    } else if (utils::EqualFoldAscii(key, "tick")) {
      st = ReadInt(value, "tick", info.Tick);
    } else if (utils::EqualFoldAscii(key, "first")) {
      st = ReadInt(value, "first", info.First);
    } else if (utils::EqualFoldAscii(key, "thereafter")) {
      st = ReadInt(value, "thereafter", info.Thereafter);
    } else if (utils::EqualFoldAscii(key, "tracing")) {
      st = ReadBool(value, "tracing", info.Tracing);
    } else if (utils::EqualFoldAscii(key, "disable")) {
      st = ReadBool(value, "disable", info.Disable);
    }
    if (!st) return Fail(st.error());
  }
  return info;
}

Status ValidateFields(const CoreInfo& info) {
  if (info.FilePath.empty()) return Fail("log file path is empty");
  if (info.Level.empty()) return Fail("field level is required");
  if (auto st = CheckRange("tick", info.Tick, 0, 86400); !st) return st;
  if (auto st = CheckRange("first", info.First, 0, 20000); !st) return st;
  if (auto st = CheckRange("thereafter", info.Thereafter, 0, 1000); !st) return st;
  if (info.Rolling) {
    // Zero is "missing"; a negative size, count or age would lose every line or every backup,
    // so the numbers must be positive.
    const auto& r = *info.Rolling;
    if (r.MaxSize <= 0) return Fail("field rolling.maxsize is required and must be positive");
    if (r.MaxBackups <= 0) {
      return Fail("field rolling.maxbackups is required and must be positive");
    }
    if (r.MaxAge <= 0) return Fail("field rolling.maxage is required and must be positive");
    if (!r.Compress) return Fail("field rolling.compress is required");
    // Keeps the size in bytes (maxsize times 1048576) within int64_t; the largest value accepted
    // is 8796093022207.
    if (r.MaxSize > std::numeric_limits<int64_t>::max() / (1 << 20)) {
      return Fail("field rolling.maxsize is too large");
    }
  }
  return Ok();
}

Status ValidateFilePath(std::string_view path) {
  // The qualified name is required: an unqualified call would find this function and recurse.
  return taskweave::common::utils::ValidateFilePath(path);
}

Result<CoreInfo> GetCoreInfo(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // The defaults are returned at once, without validation and without creating their directory.
    if (errno == ENOENT) return DefaultCoreInfo();
    return Fail("open " + path + ": " + LowerErrno(errno));
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    // A read interrupted by a signal has delivered nothing and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close() may overwrite errno.
      int err = errno;
      ::close(fd);
      return Fail("read " + path + ": " + LowerErrno(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto info = ParseCoreInfo(text);
  if (!info) return info;
  if (auto st = ValidateFields(*info); !st) return Fail(st.error());
  if (auto st = ValidateFilePath(info->FilePath); !st) return Fail(st.error());
  if (auto st = MakeDirs(info->FilePath, 0750); !st) return Fail(st.error());
  return info;
}

Result<CoreInfo> GetCoreInfoByParam(const std::string& path) { return GetCoreInfo(path); }

}  // namespace taskweave::common::logger::config
