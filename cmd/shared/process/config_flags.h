// The flag set shared by the modules whose command line is only a configuration file and a log
// configuration file (frontend, admin-service, function-repo): module, config_path and
// log_config_path, each module with its own name as the default of "module".
#pragma once

#include <string>
#include <string_view>

#include "pkg/common/flags/flagset.h"

namespace taskweave::cmd::shared::process {

struct ConfigFlags {
  std::string module;
  std::string configPath;
  std::string logConfigPath;
};

// Defines the three flags on fs; parsing fs fills *out, which must outlive fs.
void DefineConfigFlags(taskweave::common::flags::FlagSet& fs, ConfigFlags* out,
                       std::string_view moduleDefault);

}  // namespace taskweave::cmd::shared::process
