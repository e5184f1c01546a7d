// UTF-8 decoding as Go's utf8.DecodeRune does it and \u escapes; shared by the writer's
// escaping and the readers' string decoding. Internal to the codec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/common/utils/ascii.h"
#include "pkg/common/utils/utf8.h"

namespace taskweave::common::jsoncodec::detail {

using ::taskweave::common::utils::AppendRune;
using ::taskweave::common::utils::DecodeRune;
using ::taskweave::common::utils::HexDigitValue;

// The code unit of a "\uXXXX" escape at s[i], or -1.
inline int ReadU4(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int h = HexDigitValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

}  // namespace taskweave::common::jsoncodec::detail
