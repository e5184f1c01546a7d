/*
 * Works on paths as text and never looks at the file system, apart from AbsPath asking for the
 * working directory. DirPath and JoinPath only cut or glue and leave all normalising to CleanPath,
 * while AbsPath hands a relative path to JoinPath.
 */
#include "pkg/common/utils/gopath.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace taskweave::common::utils {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  // dotdot: index in out up to which ".." cannot backtrack.
  std::size_t dotdot = out.size();
  std::size_t r = 0;
  const std::size_t n = path.size();
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // The branch above has already taken a final ".", so reading path[r + 1] in this condition
      // stays in bounds.
      r += 2;
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        // Drops the last element with its slash: "/a/b" has w stop at 2 and becomes "/a".
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        // Raises the floor so that a later ".." cannot erase this one: "../.." stays "../..".
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string DirPath(std::string_view path) {
  std::size_t i = path.rfind('/');
  // Keeps the slash, so that "/a" gives "/" and not an empty text, which would clean to ".".
  std::string_view dir = i == std::string_view::npos ? std::string_view() : path.substr(0, i + 1);
  return CleanPath(dir);
}

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined.append(e);
    any = true;
  }
  if (!any) return "";
  return CleanPath(joined);
}

bool IsAbsPath(std::string_view path) { return !path.empty() && path[0] == '/'; }

Result<std::string> AbsPath(std::string_view path) {
  if (IsAbsPath(path)) return CleanPath(path);
  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return Fail(std::string("getwd: ") + std::strerror(errno));
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::strlen(cwd.c_str()));
  return JoinPath({cwd, path});
}

}  // namespace taskweave::common::utils
