// A reply of the Redis protocol (RESP2), as read from the wire.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace taskweave::common::redisclient {

struct Reply {
  enum class Type : std::uint8_t { kNil, kString, kStatus, kInteger, kArray, kError };
  Type type = Type::kNil;
  long long integer = 0;
  std::string str;  // bulk string, status or error text
  std::vector<Reply> elements;
};

}  // namespace taskweave::common::redisclient
