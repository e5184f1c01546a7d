// Reads a whole log file, as a test checks what was written.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace taskweave::test::support::logging {

// The file's bytes; "" when it cannot be opened.
inline std::string ReadLogFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace taskweave::test::support::logging
