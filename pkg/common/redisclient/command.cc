/*
 * Turns a command's arguments into the bytes sent to the server and works out which cluster slot
 * the command belongs to. KeySlot hashes a key, or the tag inside its braces, with a CRC table
 * built at compile time. CommandSlot first finds the argument that holds the key and then passes
 * it to KeySlot. Formatting is separate from slot choice: Command::Format hands the arguments to
 * hiredis and keeps the buffer that comes back.
 */
#include "pkg/common/redisclient/command.h"

#include <hiredis/hiredis.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <vector>

#include "pkg/common/redisclient/redisclient.h"

namespace taskweave::common::redisclient {
namespace {

// CRC16/XMODEM (polynomial 0x1021), the cluster's key hash.
constexpr std::array<std::uint16_t, 256> MakeCrcTable() {
  std::array<std::uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t crc = static_cast<std::uint16_t>(i << 8);
    for (int b = 0; b < 8; ++b) {
      // Entry i is what remains after byte i is shifted out bit by bit. For i = 1, 0x0100 reaches
      // 0x8000 after seven shifts, and the eighth drops the top bit and leaves 0x1021.
      crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    t[i] = crc;
  }
  return t;
}
constexpr auto kCrcTable = MakeCrcTable();

std::uint16_t Crc16(std::string_view s) {
  std::uint16_t crc = 0;
  for (unsigned char c : s) {
    crc = static_cast<std::uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ c) & 0xff]);
  }
  return crc;
}

// Case is folded in word alone, so lower must already be in lower case.
bool Is(std::string_view word, std::string_view lower) {
  if (word.size() != lower.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(word[i])) != lower[i]) return false;
  }
  return true;
}

}  // namespace

int KeySlot(std::string_view key) {
  // Only the part between the first "{" and the next "}" counts, when it is not empty.
  auto open = key.find('{');
  if (open != std::string_view::npos) {
    auto close = key.find('}', open + 1);
    if (close != std::string_view::npos && close > open + 1) {
      // For "{user1000}.following", open is 0 and close is 9, so the eight characters from index 1
      // are hashed.
      key = key.substr(open + 1, close - open - 1);
    }
  }
  // The mask equals modulo 16384, the number of cluster slots.
  return Crc16(key) & 16383;
}

namespace internal {

Result<Command> Command::Format(std::span<const std::string_view> args) {
  // The server answers nothing to an empty command; it would only end in a time-out.
  if (args.empty()) return Fail("redis: empty command");
  // Up to eight arguments use the stack arrays; longer commands switch to the vectors.
  constexpr std::size_t kInline = 8;
  std::array<const char*, kInline> argvInline{};
  std::array<size_t, kInline> lenInline{};
  std::vector<const char*> argvHeap;
  std::vector<size_t> lenHeap;
  const char** argv = argvInline.data();
  size_t* lens = lenInline.data();
  if (args.size() > kInline) {
    argvHeap.resize(args.size());
    lenHeap.resize(args.size());
    argv = argvHeap.data();
    lens = lenHeap.data();
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    argv[i] = args[i].data();
    lens[i] = args[i].size();
  }
  char* out = nullptr;
  int len = redisFormatCommandArgv(&out, static_cast<int>(args.size()), argv, lens);
  if (len < 0 || out == nullptr) return Fail("redis: cannot format the command");
  // The Command now owns out, and its destructor gives it back to hiredis.
  return Command(out, static_cast<std::size_t>(len));
}

Command::~Command() {
  if (bytes_ != nullptr) redisFreeCommand(bytes_);
}

int CommandSlot(std::span<const std::string_view> args) {
  if (args.size() < 2) return -1;
  const std::string_view name = args[0];
  static constexpr std::string_view kNoKey[] = {
      "ping",   "echo",    "info",    "cluster", "command",   "dbsize",   "flushall",  "flushdb",
      "time",   "config",  "script",  "auth",    "select",    "client",   "randomkey", "keys",
      "scan",   "wait",    "role",    "publish", "pubsub",    "function", "lastsave",  "save",
      "bgsave", "slowlog", "latency", "debug",   "readwrite", "readonly", "asking"};
  for (auto w : kNoKey) {
    if (Is(name, w)) return -1;
  }
  // The key count is args[2], so the first key is args[3].
  if (Is(name, "eval") || Is(name, "evalsha") || Is(name, "eval_ro") || Is(name, "evalsha_ro") ||
      Is(name, "fcall") || Is(name, "fcall_ro")) {
    // script numkeys key...
    if (args.size() < 4 || args[2] == "0") return -1;
    return KeySlot(args[3]);
  }
  // A subcommand comes first here: in MEMORY USAGE foo the key is args[2].
  if (Is(name, "object") || Is(name, "xinfo") || Is(name, "memory"))
    return args.size() > 2 ? KeySlot(args[2]) : -1;
  return KeySlot(args[1]);
}

}  // namespace internal
}  // namespace taskweave::common::redisclient
