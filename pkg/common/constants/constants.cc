/*
 * Turns a state number into its name by table lookup, and fixes two size minimums before main by
 * passing environment text through MinSizeFromEnv. The accessors return those stored values, so a
 * later change of the environment has no effect. Text the parser refuses yields the fallback
 * without any report.
 */
#include "pkg/common/constants/constants.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace taskweave::common::constants {
namespace {

// Indexed by status value, so the order must match the kInstanceStatus constants.
constexpr std::array<std::string_view, 10> kStatusNames = {
    "NotCreated", "New",       "Ready",  "Running", "Idle",
    "Sleeping",   "Migrating", "Failed", "Exiting", "Exited",
};

// Fixed at process start, before main runs.
const float gMinCPU = MinSizeFromEnv(std::getenv("MinInvokeCPUSize"), kDefaultMinInvokeCPUSize);
const float gMinMemory =
    MinSizeFromEnv(std::getenv("MinInvokeMemorySize"), kDefaultMinInvokeMemorySize);

}  // namespace

std::optional<std::string_view> InstanceStatusName(InstanceStatus status) {
  if (status < 0 || status >= static_cast<InstanceStatus>(kStatusNames.size())) {
    return std::nullopt;
  }
  return kStatusNames[static_cast<std::size_t>(status)];
}

float MinSizeFromEnv(const char* value, float fallback) {
  if (value == nullptr || *value == '\0') return fallback;
  // A decimal 64-bit integer: an optional sign and digits; overflow counts as not an integer.
  std::string_view s(value);
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return fallback;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n, 10);
  // Parsing stops at the first non-digit: for "2.5" end points at the dot, so the fallback is
  // returned.
  if (ec != std::errc() || end != s.data() + s.size()) return fallback;
  // Signed 64-bit range: -9223372036854775808 is accepted, +9223372036854775808 is not.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if (neg ? n > kLimit : n >= kLimit) return fallback;
  // Negated after the conversion, because negating the unsigned n would wrap.
  return neg ? -static_cast<float>(n) : static_cast<float>(n);
}

float MinInvokeCPUSize() { return gMinCPU; }
float MinInvokeMemorySize() { return gMinMemory; }

}  // namespace taskweave::common::constants
