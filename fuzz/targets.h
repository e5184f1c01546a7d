// Fuzz targets: each takes one input of arbitrary bytes, exercises one parser or reader of the
// platform and aborts (through TW_FUZZ_CHECK) when an invariant of its output does not hold.
// The same functions run under libFuzzer (fuzz/main.cc, -DTW_FUZZ=ON) and in the ordinary test
// that replays the checked-in corpora (fuzz/replay_test.cc), so every seed is checked on each
// run of the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace taskweave::fuzz {

using TargetFunction = int (*)(const std::uint8_t* data, std::size_t size);

struct Target {
  std::string_view name;  // the corpus directory under fuzz/corpus/
  TargetFunction run;
};

// Every target, in a fixed order.
std::span<const Target> Targets();
// The target of that name, or nullptr.
const Target* FindTarget(std::string_view name);

// Lets only fatal log lines through: parsers log what they refuse, and a run of millions of
// inputs would spend its time writing those lines. Idempotent.
void QuietLogs();

// Prints the failed condition and aborts: libFuzzer then keeps the input as a finding.
[[noreturn]] void CheckFailed(const char* condition, const char* file, int line);

}  // namespace taskweave::fuzz

#define TW_FUZZ_CHECK(cond) \
  ((cond) ? (void)0 : ::taskweave::fuzz::CheckFailed(#cond, __FILE__, __LINE__))
