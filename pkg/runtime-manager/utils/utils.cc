/*
 * Supplies the pod address, log level, file checks, job ID rules and lexical path handling used
 * when runtimes are started. The job ID functions share one splitter, and JoinPath finishes
 * through CleanPath, which works on text without touching the file system. The state kept between
 * calls is the log level, guarded by a mutex, and the library path, fixed at its first read.
 */
#include "pkg/runtime-manager/utils/utils.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "pkg/common/logger/config/config.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/netutil/neterror.h"
#include "pkg/common/utils/file.h"

namespace taskweave::runtime_manager::utils {

namespace logger = common::logger;

namespace {

// Keeps empty parts, so n separators give n + 1 parts and an empty text gives one empty part. The
// parts are views into s, whose text must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = s.find(sep, start);
    parts.push_back(s.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::mutex levelMu;
// The caller must hold levelMu while using the reference. The string is deliberately not freed, so
// it remains usable while other statics are destroyed at exit.
std::string& LevelSlot() {
  static std::string* level = new std::string("INFO");
  return *level;
}

}  // namespace

std::string GetPodIP() {
  const char* ip = std::getenv("POD_IP");
  if (ip == nullptr || *ip == '\0') {
    logger::GetLogger().Errorf("failed to get pod IP from env %s", "POD_IP");
    return "127.0.0.1";
  }
  return ip;
}

// Each address calls GetPodIP on its own, so a missing POD_IP is logged twice per call.
std::pair<std::string, std::string> GetRuntimeProcessAddress(int32_t rpcPort, int32_t grpcPort) {
  std::string rpc = GetPodIP() + ":" + std::to_string(rpcPort);
  std::string grpc = GetPodIP() + ":" + std::to_string(grpcPort);
  return {std::move(rpc), std::move(grpc)};
}

const std::string& GetLdLibraryPathEnv() {
  static const std::string* value = [] {
    const char* v = std::getenv("LD_LIBRARY_PATH");
    return new std::string(v != nullptr ? v : "");
  }();
  return *value;
}

void SetLogLevel(const std::string& logConfigPath) {
  // An unreadable configuration or an unlisted level such as "debug" ends up as INFO, even if
  // another level was set before. The file is read before the lock is taken, so readers do not
  // wait for it.
  std::string level = "INFO";
  auto info = logger::config::GetCoreInfoByParam(logConfigPath);
  if (!info) {
    logger::GetLogger().Errorf("failed to get log config, error :%s", info.error().Text());
  } else if (info->Level == "DEBUG" || info->Level == "INFO" || info->Level == "WARN" ||
             info->Level == "ERROR") {
    level = info->Level;
  }
  std::lock_guard lock(levelMu);
  LevelSlot() = level;
}

std::string GetLogLevel() {
  // The return value is copied while the lock is held, so a concurrent SetLogLevel cannot change
  // it midway.
  std::lock_guard lock(levelMu);
  return LevelSlot();
}

Result<std::string> ReadStringValueFromFile(const std::string& path) {
  return common::utils::ReadFile(path);
}

bool Exists(const std::string& path) {
  std::error_code ec;
  (void)std::filesystem::absolute(path, ec);
  if (ec) {
    logger::GetLogger().Errorf("failed to get Absolute path, error %s", ec.message());
    return false;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // Absence is an expected answer and is logged as information; other failures, such as a denied
  // directory, are logged as errors but also return false.
  if (errno == ENOENT) {
    logger::GetLogger().Infof("the path does not exist");
  } else {
    logger::GetLogger().Errorf("failed to find fileInfo in the path, error: %s",
                               "stat " + path + ": " + common::netutil::ErrnoText(errno));
  }
  return false;
}

std::string GetJobIDFromTraceID(std::string_view traceID) {
  auto parts = Split(traceID, '-');
  // The size test comes first and guards the indexing. "abc-42-trace" has three parts and gives
  // "job", while "a--trace-" has four and gives its empty second part.
  if (parts.size() >= 4 && parts[2] == "trace") return std::string(parts[1]);
  return "job";
}

std::string GetJobIDFromJob(std::string_view jobID) {
  auto parts = Split(jobID, '-');
  if (parts.size() >= 2) return std::string(parts[1]);
  return "job";
}

// Uses out as a stack of segments: a name is pushed and ".." pops it. "a/../.." pushes and pops
// "a", then keeps the second "..", giving "..".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(i, end - i);
    i = end + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A kept ".." must not be popped by the next one, so "../.." stays as it is. In a rooted
      // path, ".." at the top is dropped.
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(seg);
      }
      continue;
    }
    out.push_back(seg);
  }
  std::string result = rooted ? "/" : "";
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result += '/';
    result += out[k];
  }
  return result.empty() ? "." : result;
}

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  // Cleaning an empty text would give ".", so a join of only empty elements returns an empty
  // string instead.
  return joined.empty() ? std::string() : CleanPath(joined);
}

bool IsSingleSegment(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

}  // namespace taskweave::runtime_manager::utils
