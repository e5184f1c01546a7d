// Formatting of commands and the cluster's key-to-slot rules.
#pragma once

#include <span>
#include <string_view>

#include "pkg/common/result/result.h"

namespace taskweave::common::redisclient::internal {

// A command in RESP form, as the library's formatter writes it.
class Command {
 public:
  static Result<Command> Format(std::span<const std::string_view> args);
  Command(Command&& o) noexcept : bytes_(o.bytes_), len_(o.len_) {
    o.bytes_ = nullptr;
    o.len_ = 0;
  }
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;
  Command& operator=(Command&&) = delete;
  ~Command();
  std::string_view bytes() const { return {bytes_, len_}; }

 private:
  Command(char* bytes, std::size_t len) : bytes_(bytes), len_(len) {}
  char* bytes_;
  std::size_t len_;
};

// The slot of the command's first key, or -1 for a command without keys.
int CommandSlot(std::span<const std::string_view> args);

}  // namespace taskweave::common::redisclient::internal
