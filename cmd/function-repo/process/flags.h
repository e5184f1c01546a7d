// The function-repo module's command-line flags, defined on a simple flag set.
#pragma once

#include <string>

#include "pkg/common/flags/flagset.h"

namespace taskweave::cmd::function_repo::process {

struct Flags {
  std::string module;
  std::string configPath;
  std::string logConfigPath;
};

// Defines the flags on fs with their defaults; parsing fs fills *out, which must outlive fs.
void DefineFlags(common::flags::FlagSet& fs, Flags* out);

}  // namespace taskweave::cmd::function_repo::process
