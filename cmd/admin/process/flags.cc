#include "cmd/admin/process/flags.h"

namespace taskweave::cmd::admin::process {

void DefineFlags(common::flags::FlagSet& fs, Flags* out) {
  fs.StringVar(&out->module, "module", "admin-service", "module name");
  fs.StringVar(&out->configPath, "config_path", "/home/zd/config/config.json",
               "configuration path");
  fs.StringVar(&out->logConfigPath, "log_config_path", "/home/zd/config/log.json",
               "log configuration path");
}

}  // namespace taskweave::cmd::admin::process
