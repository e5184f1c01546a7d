/*
 * Binds each functiontask option to a field of Flags, with its default and help text. The ports
 * are kept as strings and not checked here; process start-up copies them into the bus
 * configuration after parsing.
 */
#include "cmd/functiontask/process/flags.h"

namespace taskweave::cmd::functiontask::process {

void DefineFlags(common::flags::FlagSet& fs, Flags* out) {
  fs.BoolVar(&out->enableDS, "enable_ds", false, "enable data system");
  fs.StringVar(&out->dsPort, "ds_port", "31501", "data system worker port");
  fs.StringVar(&out->tcpPort, "tcp_port", "22568", "tcp port for peer bus proxy communication");
  fs.StringVar(&out->httpPort, "http_port", "22423",
               "http port for receiving requests from frontend");
  fs.StringVar(&out->grpcPort, "grpc_port", "22769",
               "grpc port for receiving requests from runtime");
  fs.StringVar(&out->localSchedulerPort, "local_scheduler_port", "22772",
               "local scheduler port for receiving requests from runtime");
  fs.StringVar(&out->globalSchedulerPort, "global_scheduler_port", "22770",
               "global scheduler port for receiving requests from runtime");
  // The default here wins over the false initializer in Flags: after a parse without this option
  // the field is true.
  fs.BoolVar(&out->enableScheduler, "enable_scheduler", true, "enable scheduler");
  fs.BoolVar(&out->healthEnable, "health_enable", true, "enable health check");
  fs.BoolVar(&out->metricsEnable, "metrics_enable", true, "enable metrics listen");
  // Defined because the launcher's command line carries --module, and parsing fails on an option
  // that is not defined.
  fs.StringVar(&out->module, "module", "functiontask", "module name");
  fs.StringVar(&out->configPath, "config_path", "/home/zd/config/config.json",
               "configuration path");
  fs.StringVar(&out->storageConfigPath, "storage_config_path", "/home/zd/config/conf.json",
               "storage configuration path");
  fs.StringVar(&out->logConfigPath, "log_config_path", "/home/zd/config/log.json",
               "log configuration path");
}

}  // namespace taskweave::cmd::functiontask::process
