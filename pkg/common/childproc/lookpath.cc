/*
 * Finds the program that a bare name stands for, or checks a name that contains a slash as it is.
 * LookPath supplies the PATH variable and LookPathIn does the search, joining each entry with the
 * name and testing the candidate. The first runnable match decides the outcome, even when it is
 * then refused.
 */
#include "pkg/common/childproc/lookpath.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/netutil/neterror.h"

namespace taskweave::common::childproc {

namespace {

Error ExecError(std::string_view file, std::string_view err) {
  return Error(gofmt::Sprintf("exec: %q: %s", file, err));
}

// Empty when the file can be run, else the reason.
std::string FindExecutable(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return "stat " + file + ": " + netutil::ErrnoText(errno);
  // One execute bit of any class is enough: 0644 & 0111 is 0 and fails, while 0100 passes. Whether
  // this user may run the file is not tested.
  if (!S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0) return {};
  return "permission denied";
}

// filepath.Join: joined with "/" and cleaned.
std::string Join(std::string_view dir, std::string_view file) {
  std::string joined(dir);
  joined += '/';
  joined += file;
  std::string cleaned = std::filesystem::path(joined).lexically_normal().string();
  if (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  return cleaned;
}

}  // namespace

Error NotFoundError(std::string_view file) {
  return ExecError(file, "executable file not found in $PATH");
}

Result<std::string> LookPathIn(std::string_view file, std::string_view pathEnv) {
  if (file.find('/') != std::string_view::npos) {
    std::string reason = FindExecutable(std::string(file));
    if (reason.empty()) return std::string(file);
    return Fail(ExecError(file, reason));
  }
  std::size_t start = 0;
  for (;;) {
    std::size_t end = pathEnv.find(':', start);
    std::string_view dir = pathEnv.substr(start, end == std::string_view::npos ? end : end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = Join(dir, file);
    if (FindExecutable(candidate).empty()) {
      // An entry "." joined with "prog" cleans to "prog", which has no leading slash. The search
      // ends here, so later absolute entries are not tried.
      if (candidate.empty() || candidate[0] != '/') {
        return Fail(ExecError(file, "cannot run executable found relative to current directory"));
      }
      return candidate;
    }
    if (end == std::string_view::npos) break;
    // After a trailing colon, start equals the length and the next round sees one more empty
    // entry.
    start = end + 1;
  }
  return Fail(NotFoundError(file));
}

Result<std::string> LookPath(std::string_view file) {
  const char* path = std::getenv("PATH");
  return LookPathIn(file, path != nullptr ? path : "");
}

}  // namespace taskweave::common::childproc
