// printf-style formatting of log messages with Go's verbs.
#pragma once

#include <string>
#include <string_view>

#include "pkg/common/gofmt/gofmt.h"

namespace taskweave::common::logger::detail {

template <class... Args>
inline void AppendFormat(std::string& out, std::string_view format, const Args&... args) {
  common::gofmt::Appendf(out, format, args...);
}

}  // namespace taskweave::common::logger::detail
