// The log configuration file (a JSON object, by default /home/zd/config/log.json) shared by the
// run log, the access log and the tracing set-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/common/result/result.h"

namespace taskweave::common::logger::config {

inline constexpr std::string_view kDefaultConfigPath = "/home/zd/config/log.json";

struct RollingInfo {
  int64_t MaxSize = 400;   // megabytes (1048576 bytes) at which the file is rotated
  int64_t MaxBackups = 1;  // rotated files kept
  int64_t MaxAge = 1;      // days a rotated file is kept
  bool Compress = true;    // rotated files are gzip-compressed
  friend bool operator==(const RollingInfo&, const RollingInfo&) = default;
};

struct CoreInfo {
  std::optional<RollingInfo> Rolling;  // absent: no rotation
  std::string FilePath;                // directory of the log files
  std::string Level;                   // lowest level written
  int64_t Tick = 0;                    // sampling window, seconds
  int64_t First = 0;                   // entries per window before thinning
  int64_t Thereafter = 0;              // then one in this many
  bool Tracing = false;
  bool Disable = false;  // no run log file; the console logger is used
  friend bool operator==(const CoreInfo&, const CoreInfo&) = default;
};

// The process-wide defaults: used as the result of a missing or failed read, never to fill
// single missing keys.
const CoreInfo& DefaultCoreInfo();

// Reads and validates the file and creates the directory FilePath (mode 0750). A missing file
// gives the defaults; on any other failure the error is returned and callers that go on use
// DefaultCoreInfo().
Result<CoreInfo> GetCoreInfo(const std::string& path);
Result<CoreInfo> GetCoreInfoByParam(const std::string& path);

// Parses the JSON text (no validation).
Result<CoreInfo> ParseCoreInfo(std::string_view json);
// The field rules of the record (ranges, required values); not the path rule.
Status ValidateFields(const CoreInfo& info);
// The path rule: the path begins with its own cleaned absolute form.
Status ValidateFilePath(std::string_view path);

}  // namespace taskweave::common::logger::config
