// The runtime manager's command-line flags, defined on a simple flag set.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/common/flags/flagset.h"

namespace taskweave::cmd::runtime_manager::process {

struct Flags {
  std::string runtimeDir;
  std::string runtimeLogsDir;
  bool setCmdCred = false;
  std::string pythonDependencyPath;
  std::int64_t procMetricsCPU = 0;
  std::int64_t procMetricsMemory = 0;
  std::string module;
  std::string configPath;
  std::string logConfigPath;
};

// Defines the flags on fs with their defaults; parsing fs fills *out, which must outlive fs.
void DefineFlags(common::flags::FlagSet& fs, Flags* out);

}  // namespace taskweave::cmd::runtime_manager::process
