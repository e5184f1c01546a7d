/*
 * Lays three environment variables over the defaults of Settings. Each value passes through one
 * lookup and one strict parser, and a value the parser refuses leaves its field untouched, so bad
 * input never fails the read.
 */
#include "cmd/functiontask/process/settings.h"

#include <charconv>
#include <cstdlib>

namespace taskweave::cmd::functiontask::process {
namespace {

std::optional<std::int64_t> Positive(const std::optional<std::string>& text, std::int64_t max) {
  if (!text || text->empty()) return std::nullopt;
  std::int64_t v = 0;
  const char* end = text->data() + text->size();
  auto [p, ec] = std::from_chars(text->data(), end, v);
  // The whole text must be the number: "10s" stops at the s, so p is not end. The limit also keeps
  // the port's cast to 16 bits lossless.
  if (ec != std::errc() || p != end || v <= 0 || v > max) return std::nullopt;
  return v;
}

}  // namespace

Settings ReadSettings(const std::function<std::optional<std::string>(const char* name)>& lookup) {
  auto get = [&lookup](const char* name) -> std::optional<std::string> {
    if (lookup) return lookup(name);
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  Settings s;
  if (auto v = Positive(get("FUNCTIONTASK_HEALTH_PORT"), 65535)) {
    s.healthPort = static_cast<std::uint16_t>(*v);
  }
  constexpr std::int64_t kDay = 86400000;
  if (auto v = Positive(get("FUNCTIONTASK_DELAY_EXIT_MS"), kDay)) {
    s.delayExit = std::chrono::milliseconds(*v);
  }
  if (auto v = Positive(get("FUNCTIONTASK_SHUTDOWN_TIMEOUT_MS"), kDay)) {
    s.shutdownTimeout = std::chrono::milliseconds(*v);
  }
  return s;
}

}  // namespace taskweave::cmd::functiontask::process
