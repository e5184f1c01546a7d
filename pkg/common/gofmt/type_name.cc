/*
 * Builds a Go-style "package.Name" from a type's run-time information. AppendCppTypeName demangles
 * the name and GoNameFromCpp keeps the innermost namespace and the type; if demangling fails, the
 * raw name is printed.
 */
#include "pkg/common/gofmt/type_name.h"

#include <cxxabi.h>

#include <cstdlib>

namespace taskweave::common::gofmt::detail {
namespace {

// "taskweave::pkg::types::WorkerData" → "types.WorkerData".
void GoNameFromCpp(std::string_view full, std::string& out) {
  std::string stripped(full);
  for (std::size_t at; (at = stripped.find("(anonymous namespace)::")) != std::string::npos;) {
    stripped.erase(at, 23);
  }
  std::string_view cpp(stripped);
  // The scope is searched for only before the template arguments, since these may contain "::"
  // themselves.
  std::size_t angle = cpp.find('<');
  std::string_view head = cpp.substr(0, angle);
  std::size_t last = head.rfind("::");
  if (last == std::string_view::npos) {
    out.append(cpp);
    return;
  }
  std::string_view name = cpp.substr(last + 2);
  std::string_view scope = head.substr(0, last);
  std::size_t prev = scope.rfind("::");
  std::string_view pkg = prev == std::string_view::npos ? scope : scope.substr(prev + 2);
  out.append(pkg).append(".").append(name);
}

}  // namespace

void AppendCppTypeName(const std::type_info& info, std::string& out) {
  int status = 0;
  char* dem = abi::__cxa_demangle(info.name(), nullptr, nullptr, &status);
  if (status == 0 && dem != nullptr) {
    GoNameFromCpp(dem, out);
  } else {
    out += info.name();
  }
  // The demangler allocates its result with malloc, so it is released here on both paths; free
  // accepts null.
  std::free(dem);
}

}  // namespace taskweave::common::gofmt::detail
