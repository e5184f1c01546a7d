/*
 * Splits the kernel's NUL-separated argument record into strings once and hands out the same list
 * from then on.
 */
#include "pkg/common/utils/osargs.h"

#include <fstream>
#include <iterator>

namespace taskweave::common::utils {

const std::vector<std::string>& OsArgs() {
  static const std::vector<std::string> args = [] {
    std::vector<std::string> out;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t start = 0;
    while (start < all.size()) {
      std::size_t end = all.find('\0', start);
      if (end == std::string::npos) end = all.size();
      // Two adjacent NULs yield an empty string, so empty arguments keep their place.
      out.emplace_back(all, start, end - start);
      start = end + 1;
    }
    return out;
  }();
  return args;
}

}  // namespace taskweave::common::utils
