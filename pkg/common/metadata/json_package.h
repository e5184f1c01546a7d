// The package name decode errors put before this package's record type names.
#pragma once

#include <string_view>

namespace taskweave::common::metadata {

inline constexpr std::string_view kTwJsonPackage = "metadata";

}  // namespace taskweave::common::metadata
