/*
 * Registers the runtime manager's flags on a flag set, each bound to a field of the caller's
 * Flags. The defaults given here win over the struct's own initial values: setCmdCred starts false
 * there but is true after a parse that does not name it.
 */
#include "cmd/runtime-manager/process/flags.h"

namespace taskweave::cmd::runtime_manager::process {

void DefineFlags(common::flags::FlagSet& fs, Flags* out) {
  fs.StringVar(&out->runtimeDir, "runtime_dir", "/home/zduser", "init runtime dir for runtimes");
  fs.StringVar(&out->runtimeLogsDir, "runtime_logs_dir", "/home/zduser",
               "init runtime logs dir for runtimes");
  fs.BoolVar(&out->setCmdCred, "setCmdCred", true, "init runtime path for runtimes");
  fs.StringVar(&out->pythonDependencyPath, "pythonDependencyPath", "",
               "init runtime path for runtimes");
  // A zero or empty default gets no default note in the help text.
  fs.IntVar(&out->procMetricsCPU, "proc_metrics_cpu", 0, "init proc metrics cpu");
  fs.IntVar(&out->procMetricsMemory, "proc_metrics_memory", 0, "init proc metrics memory");
  fs.StringVar(&out->module, "module", "runtime-manager", "module name");
  fs.StringVar(&out->configPath, "config_path", "/home/zd/config/runtime-manager-config.json",
               "configuration path");
  fs.StringVar(&out->logConfigPath, "log_config_path", "/home/zd/config/log.json",
               "log configuration path");
}

}  // namespace taskweave::cmd::runtime_manager::process
