// The terminal's cursor keys: the last character of an ANSI cursor-key escape sequence and the
// key it names.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace taskweave::cli::pkg::terminal {

enum Key : std::uint16_t {
  kInsert = 0,
  kDelete = 1,
  kHome = 2,
  kEnd = 3,
  kPageUp = 4,
  kPageDown = 5,
  kUp = 6,
  kDown = 7,
  kLeft = 8,
  kRight = 9,
};

inline const std::map<char, Key>& KeyTable() {
  static const std::map<char, Key> t = {
      {'2', kInsert},   {'3', kDelete}, {'H', kHome}, {'F', kEnd},  {'5', kPageUp},
      {'6', kPageDown}, {'A', kUp},     {'B', kDown}, {'D', kLeft}, {'C', kRight}};
  return t;
}

// One input event: the bytes read, the key they name and the event kind.
struct inputEvent {
  std::string word;
  std::uint16_t inputKey = 0;
  int event = 0;
};

}  // namespace taskweave::cli::pkg::terminal
