#include "cmd/function-repo/process/flags.h"

namespace taskweave::cmd::function_repo::process {

void DefineFlags(common::flags::FlagSet& fs, Flags* out) {
  fs.StringVar(&out->module, "module", "function-repo", "module name");
  fs.StringVar(&out->configPath, "config_path", "/home/zd/config/config.json",
               "configuration path");
  fs.StringVar(&out->logConfigPath, "log_config_path", "/home/zd/config/log.json",
               "log configuration path");
}

}  // namespace taskweave::cmd::function_repo::process
