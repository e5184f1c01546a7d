#include "pkg/cli/pkg/verify/verify.h"

#include <zip.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <regex>

#include "pkg/cli/utils/utils.h"

namespace taskweave::cli::pkg::verify {
namespace {

constexpr std::size_t kMaxPathLength = 4096;
constexpr std::int64_t kDefaultZipMB = 300;
constexpr std::uint64_t kDefaultUnzipMB = 600;
constexpr zip_int64_t kMaxEntries = 30000;
constexpr std::size_t kMaxDepth = 20;
constexpr std::uint64_t kMiB = 1048576;

#define TW_FIXED_ERROR(Name, Text)           \
  const Error& Name() {                      \
    static const Error e{std::string(Text)}; \
    return e;                                \
  }

bool Matches(const std::regex& re, std::string_view s) {
  return std::regex_match(s.begin(), s.end(), re);
}

// "stat /path: no such file or directory", as the system's other texts write it.
Error OSError(std::string_view op, const std::string& path, int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return Error(std::string(op) + " " + path + ": " + text);
}

// Whether a ZIP entry is a directory by its recorded mode (or a name ending in "/").
bool IsDirEntry(zip_t* z, zip_uint64_t i, std::string_view name) {
  if (!name.empty() && name.back() == '/') return true;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(z, i, 0, &opsys, &attributes) != 0) return false;
  if (opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_MACINTOSH) {
    return S_ISDIR(attributes >> 16);
  }
  if (opsys == ZIP_OPSYS_DOS || opsys == ZIP_OPSYS_VFAT || opsys == ZIP_OPSYS_WINDOWS_NTFS) {
    return (attributes & 0x10) != 0;
  }
  return false;
}

}  // namespace

TW_FIXED_ERROR(ErrFunctionNameRequired, "functionName is required and not blank")
TW_FIXED_ERROR(ErrFunctionNameSyntax,
               "there is a syntax mistake in the function name. The value must start with a "
               "lowercase letter and end with a lowercase letter or digit. Only lowercase "
               "letters, digits, and hyphens (-) are supported. The function name contains 1 to "
               "128 characters")
TW_FIXED_ERROR(ErrVersion,
               "the function version is incorrect. It is $latest or the version number(e.g., 1, "
               "2)")
TW_FIXED_ERROR(ErrLayerName,
               "the layer name can contain a maximum of 32 characters and a minimum of 2 "
               "characters, including lowercase letters, digits, and hyphens (-). It must start "
               "with a lowercase letter and end with a lowercase letter and digit")
TW_FIXED_ERROR(ErrServiceNameSyntax,
               "service name can contain a maximum of 16 characters, including lowercase letters "
               "and numbers")
TW_FIXED_ERROR(ErrServiceRequired, "service is required and not blank")
TW_FIXED_ERROR(ErrAliasName,
               "the alias name can contain a maximum of 16 characters and a minimum of 2 "
               "characters, including lowercase letters, digits, and hyphens (-). It must start "
               "with a lowercase letter and end with a lowercase letter and digit")
TW_FIXED_ERROR(ErrAliasVersionsTooMany, "the number of versions exceeds 2")
TW_FIXED_ERROR(ErrAliasVersionsNone, "the number of versions is 0")
TW_FIXED_ERROR(ErrAliasDescription, "the alias description can contain a maximum of 64 characters")
TW_FIXED_ERROR(ErrInstanceIDRequired, "instanceID is required and not blank")
TW_FIXED_ERROR(ErrInstanceIDSyntax, "there is a syntax mistake in the instance id")
TW_FIXED_ERROR(ErrTriggerPathRequired, "path is required")
TW_FIXED_ERROR(ErrTriggerPathLength, "path cannot be longer than 256 characters")
TW_FIXED_ERROR(ErrTriggerPathSyntax, "path not match regular expression ^[a-z0-9A-Z-/.]+$")
TW_FIXED_ERROR(ErrTriggerMethodRequired, "method is required")
TW_FIXED_ERROR(ErrTriggerMethod, "method support PUT, GET, POST and DELETE")
TW_FIXED_ERROR(ErrInvocationTypeRequired, "InvocationType is required")
TW_FIXED_ERROR(ErrInvocationTypeSync, "InvocationType only support Sync")
TW_FIXED_ERROR(ErrScheduleRequired, "schedule is required")
#undef TW_FIXED_ERROR

Status CheckFilePath(const std::string& path) {
  if (path.empty()) return Fail("file path is empty, please enter path");
  if (path.size() > kMaxPathLength) return Fail("file path length is too long");
  if (!utils::Exists(path)) return Fail("file path doesn't exist");
  return Ok();
}

Status CheckFile(const struct stat& status) {
  if (!S_ISREG(status.st_mode)) return Fail("file is not a regular file");
  if (status.st_size == 0) return Fail("file is empty");
  return Ok();
}

Status CheckZIPFile(const std::string& path, const constant::CliConfig& cfg) {
  if (auto st = CheckFilePath(path); !st) return st;
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return Fail(OSError("stat", path, errno));
  if (auto st = CheckFile(status); !st) return st;
  return zipLimit(path, cfg);
}

Status zipLimit(const std::string& path, const constant::CliConfig& cfg) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return Fail(OSError("stat", path, errno));
  std::uint64_t zipLimitBytes = static_cast<std::uint64_t>(cfg.ZipFileSizeMaxMB) * kMiB;
  if (cfg.ZipFileSizeMaxMB <= 0 || zipLimitBytes == 0) zipLimitBytes = kDefaultZipMB * kMiB;
  if (static_cast<std::uint64_t>(status.st_size) > zipLimitBytes) {
    return Fail("the maximum size of the ZIP archive is " + std::to_string(zipLimitBytes / kMiB) +
                " MB");
  }
  int code = 0;
  zip_t* raw = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (raw == nullptr) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return Fail(std::move(text));
  }
  std::unique_ptr<zip_t, void (*)(zip_t*)> z(raw, [](zip_t* p) { zip_discard(p); });
  const zip_int64_t n = zip_get_num_entries(z.get(), 0);
  if (n > kMaxEntries) {
    return Fail("the maximum number of files in the zip archive is " + std::to_string(kMaxEntries));
  }
  std::uint64_t unzipLimit = cfg.UnzipFileSizeMaxMB * kMiB;
  if (unzipLimit == 0) unzipLimit = kDefaultUnzipMB * kMiB;
  std::uint64_t total = 0;
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t s;
    zip_stat_init(&s);
    if (zip_stat_index(z.get(), static_cast<zip_uint64_t>(i), 0, &s) != 0) {
      return Fail(zip_strerror(z.get()));
    }
    const std::string_view name = s.name == nullptr ? std::string_view() : s.name;
    std::size_t parts = 1;
    for (char c : name) parts += c == '/';
    if (parts > kMaxDepth) {
      return Fail("the maximum depth of the ZIP archive directory is " + std::to_string(kMaxDepth));
    }
    if (IsDirEntry(z.get(), static_cast<zip_uint64_t>(i), name)) continue;
    total += (s.valid & ZIP_STAT_SIZE) ? s.size : 0;
    if (total > unzipLimit) {
      return Fail("the maximum size of the ZIP archive after decompression is " +
                  std::to_string(unzipLimit / kMiB) + " MB");
    }
  }
  return Ok();
}

bool MatchFunctionName(std::string_view name) {
  static const std::regex re("^[a-z][a-z0-9-]{0,126}[a-z0-9]$|^[a-z]$");
  return Matches(re, name);
}

Status CheckFunctionName(std::string_view name) {
  if (name.empty()) return Fail(ErrFunctionNameRequired());
  if (!MatchFunctionName(name)) return Fail(ErrFunctionNameSyntax());
  return Ok();
}

bool IsContain(std::span<const std::string_view> list, std::string_view item) {
  for (std::string_view s : list) {
    if (s == item) return true;
  }
  return false;
}

bool RuntimeExists(std::string_view runtime) { return IsContain(constant::kRuntimes, runtime); }

Status CheckRuntime(std::string_view runtime) {
  if (RuntimeExists(runtime)) return Ok();
  std::string list = "[";
  for (std::size_t i = 0; i < constant::kRuntimes.size(); ++i) {
    if (i > 0) list += ' ';
    list += constant::kRuntimes[i];
  }
  list += ']';
  return Fail("runtime is not in " + list);
}

bool MatchVersionNum(std::string_view version) {
  static const std::regex re("^\\$latest$|^[1-9][0-9]*$");
  return Matches(re, version);
}

Status CheckVersionNum(std::string_view version) {
  if (!MatchVersionNum(version)) return Fail(ErrVersion());
  return Ok();
}

Status CheckLayerName(std::string_view name) {
  static const std::regex re("^[a-z][0-9a-z-]{0,30}[0-9a-z]$");
  if (name.empty()) return Fail("layerName is empty");
  if (!Matches(re, name)) return Fail(ErrLayerName());
  return Ok();
}

bool MatchZDServiceName(std::string_view service) {
  static const std::regex re("^[0-9a-z]{1,16}$");
  return !service.empty() && service.size() <= 16 && Matches(re, service);
}

Status CheckServiceName(std::string_view service) {
  if (service.empty()) return Fail(ErrServiceRequired());
  if (!MatchZDServiceName(service)) return Fail(ErrServiceNameSyntax());
  return Ok();
}

}  // namespace taskweave::cli::pkg::verify
