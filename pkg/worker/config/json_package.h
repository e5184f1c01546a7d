// The package name of this package's records in JSON decode errors ("config.Configuration").
#pragma once

#include <string_view>

namespace taskweave::worker::config {
inline constexpr std::string_view kTwJsonPackage = "config";
}  // namespace taskweave::worker::config
