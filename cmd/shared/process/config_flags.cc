/*
 * Registers three string flags on a caller's flag set and binds each to a field of the caller's
 * ConfigFlags, so a later parse writes straight into that struct.
 */
#include "cmd/shared/process/config_flags.h"

namespace taskweave::cmd::shared::process {

void DefineConfigFlags(taskweave::common::flags::FlagSet& fs, ConfigFlags* out,
                       std::string_view moduleDefault) {
  fs.StringVar(&out->module, "module", std::string(moduleDefault), "module name");
  fs.StringVar(&out->configPath, "config_path", "/home/zd/config/config.json",
               "configuration path");
  fs.StringVar(&out->logConfigPath, "log_config_path", "/home/zd/config/log.json",
               "log configuration path");
}

}  // namespace taskweave::cmd::shared::process
