// The functiontask module's command-line flags, defined on a simple flag set.
#pragma once

#include <string>

#include "pkg/common/flags/flagset.h"

namespace taskweave::cmd::functiontask::process {

struct Flags {
  bool enableDS = false;
  std::string dsPort;
  std::string tcpPort;
  std::string httpPort;
  std::string grpcPort;
  std::string localSchedulerPort;
  std::string globalSchedulerPort;
  bool enableScheduler = false;
  bool healthEnable = false;
  bool metricsEnable = false;
  std::string module;
  std::string configPath;
  std::string storageConfigPath;
  std::string logConfigPath;
};

// Defines the flags on fs with their defaults; parsing fs fills *out, which must outlive fs.
void DefineFlags(common::flags::FlagSet& fs, Flags* out);

}  // namespace taskweave::cmd::functiontask::process
