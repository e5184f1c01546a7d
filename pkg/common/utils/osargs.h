// The process's command-line arguments, program path first, as the kernel recorded them.
#pragma once

#include <string>
#include <vector>

namespace taskweave::common::utils {

// Read once from /proc/self/cmdline on first use; empty when that cannot be read.
const std::vector<std::string>& OsArgs();

}  // namespace taskweave::common::utils
