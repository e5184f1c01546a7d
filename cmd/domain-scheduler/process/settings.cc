/*
 * Builds the domain scheduler's server options by laying environment values over the defaults that
 * the options object already carries. Each number passes through one strict parser, and a refused
 * value leaves its default in place without an error. Counts are capped at 100000 and pauses at
 * one hour in milliseconds.
 */
#include "cmd/domain-scheduler/process/settings.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace taskweave::cmd::domain_scheduler::process {

namespace {

// The whole text must be digits: "12x" stops before the end and is refused, as are "+5", " 5", "0"
// and values too large for 64 bits.
std::optional<std::int64_t> Positive(const std::string& text, std::int64_t max) {
  if (text.empty()) return std::nullopt;
  std::int64_t v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || p != end || v <= 0 || v > max) return std::nullopt;
  return v;
}

}  // namespace

scheduler::domainscheduler::ServerOptions ReadSettings(const common::utils::EnvLookup& getenv) {
  scheduler::domainscheduler::ServerOptions o;
  if (auto path = getenv("DOMAIN_SCHEDULER_CONFIG_PATH"); !path.empty()) o.configPath = path;
  constexpr std::int64_t kTries = 100000;
  constexpr std::int64_t kHour = 3600000;
  // The cap of 100000 makes the narrowing to int lossless.
  auto count = [&](const char* name, int& into) {
    if (auto v = Positive(getenv(name), kTries)) into = static_cast<int>(*v);
  };
  auto pause = [&](const char* name, auto& into) {
    if (auto v = Positive(getenv(name), kHour)) into = std::chrono::milliseconds(*v);
  };
  count("DOMAIN_SCHEDULER_LISTEN_ATTEMPTS", o.listenAttempts);
  pause("DOMAIN_SCHEDULER_LISTEN_PAUSE_MS", o.listenPause);
  count("DOMAIN_SCHEDULER_REGISTER_TRIES", o.registerTries);
  pause("DOMAIN_SCHEDULER_REGISTER_PAUSE_MS", o.registerPause);
  pause("DOMAIN_SCHEDULER_REGISTER_TIMEOUT_MS", o.registerTimeout);
  count("DOMAIN_SCHEDULER_DIAL_TRIES", o.settings.dial.tries);
  pause("DOMAIN_SCHEDULER_DIAL_PAUSE_MS", o.settings.dial.pause);
  return o;
}

}  // namespace taskweave::cmd::domain_scheduler::process
