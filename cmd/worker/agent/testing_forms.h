// Checks of the forms of the agent's deploy reply fields, shared by the agent's tests.
#pragma once

#include <string_view>

namespace taskweave::cmd::worker::agent {

// Eight lower-case hex digits.
inline bool IsRuntimeID(std::string_view s) {
  if (s.size() != 8) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// "<digits>ms/<digits>ms/<digits>ms".
inline bool IsTimeInfo(std::string_view s) {
  for (int part = 0; part < 3; ++part) {
    std::size_t digits = 0;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
    if (digits == 0 || s.substr(digits, 2) != "ms") return false;
    s.remove_prefix(digits + 2);
    if (part < 2) {
      if (s.empty() || s.front() != '/') return false;
      s.remove_prefix(1);
    }
  }
  return s.empty();
}

}  // namespace taskweave::cmd::worker::agent
