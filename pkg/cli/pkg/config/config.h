// Fixed tables of the management client library.
#pragma once

#include <map>
#include <string_view>
#include <vector>

namespace taskweave::cli::pkg::config {

// Runtimes by function kind number.
inline const std::map<int, std::vector<std::string_view>>& RuntimesByKind() {
  static const std::map<int, std::vector<std::string_view>> t = {
      {1, {"python3.8", "java1.8"}}, {2, {"python3.8", "cpp11"}}, {3, {"posix-custom-runtime"}}};
  return t;
}

// The pairs of resource amounts the library knows.
inline const std::map<int, int>& ResourcePairs() {
  static const std::map<int, int> t = {{500, 500}, {3000, 1500}, {16000, 4000}};
  return t;
}

}  // namespace taskweave::cli::pkg::config
