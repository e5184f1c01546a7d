// Instance states with their names, and the minimum invocation sizes fixed at process start.
// The tables are built once and only read afterwards, so every call is safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace taskweave::common::constants {

// The state of a function instance.
using InstanceStatus = std::int32_t;
// The name of a state.
using InstanceStatusType = std::string;

inline constexpr InstanceStatus kInstanceStatusNotCreated = 0;
inline constexpr InstanceStatus kInstanceStatusNew = 1;
inline constexpr InstanceStatus kInstanceStatusReady = 2;
inline constexpr InstanceStatus kInstanceStatusRunning = 3;
inline constexpr InstanceStatus kInstanceStatusIdle = 4;
inline constexpr InstanceStatus kInstanceStatusSleeping = 5;
inline constexpr InstanceStatus kInstanceStatusMigrating = 6;
inline constexpr InstanceStatus kInstanceStatusFailed = 7;
inline constexpr InstanceStatus kInstanceStatusExiting = 8;
inline constexpr InstanceStatus kInstanceStatusExited = 9;

// The name of a state; nothing for a value outside 0..9.
std::optional<std::string_view> InstanceStatusName(InstanceStatus status);

// Minimum CPU (millicores) and memory (MB) of an invocation, read once from the environment
// variables MinInvokeCPUSize and MinInvokeMemorySize (defaults 300 and 128).
float MinInvokeCPUSize();
float MinInvokeMemorySize();

inline constexpr float kDefaultMinInvokeCPUSize = 300;
inline constexpr float kDefaultMinInvokeMemorySize = 128;

// The value of a minimum size variable: a decimal integer with an optional sign, else the
// default (unset, empty, or any other text). Exposed so the rule can be checked directly.
float MinSizeFromEnv(const char* value, float fallback);

}  // namespace taskweave::common::constants
