/*
 * Binds the worker's command-line flags to their variables and completes the parsed values.
 * DefineFlags must run before the flag set is parsed and FinishStartArgs after it, because the
 * resource path derives from the final ConfFile and the environment limits override the flags.
 */
#include "cmd/worker/process/flags.h"

#include "pkg/common/flags/strconv.h"
#include "pkg/common/utils/gopath.h"

namespace taskweave::cmd::worker::process {
namespace {

namespace flags = common::flags;

// A positive decimal integer, else nothing.
std::optional<std::int64_t> PositiveInt(const std::string& s) {
  // A sign is accepted, so "+7" gives 7, while "", "abc", "1.5" and " 1" are parse errors and give
  // nothing.
  flags::ParsedInt r = flags::ParseInt(s, 10, 64);
  if (r.err != flags::NumError::kNone || r.value <= 0) return std::nullopt;
  return r.value;
}

}  // namespace

void DefineFlags(common::flags::FlagSet& fs, ::taskweave::worker::config::StartArgs* args,
                 Flags* out) {
  fs.StringVar(&args->ConfFile, "config", "/home/zd/config/config.yaml",
               "Default configuration path");
  fs.StringVar(&args->LogDir, "log-dir", "/home/zd/log/", "Log path");
  fs.Int64Var(&args->CPU, "cpu", 500, "Allocatable CPU");
  fs.Int64Var(&args->Memory, "mem", 500, "Allocatable memory");
  fs.Int64Var(&args->RuntimeMgrPort, "rm_port", 31530, "Default runtime manager port");
  fs.Int64Var(&args->BusServerPort, "tcp_port", 22668, "Default bus server port");
  fs.StringVar(&args->LocalSchedulerPort, "local_scheduler_port", "22772",
               "local scheduler port for receiving requests from runtime");
  fs.StringVar(&args->WorkerAgentPort, "worker_agent_port", "22888", "Default worker agent port");
  fs.StringVar(&args->DataSystemPort, "ds_port", "31501", "Default data system port");
  fs.BoolVar(&out->printMetrics, "print_metrics", false, "Default metrics");
  fs.StringVar(&out->busGrpcPort, "busGrpcPort", "", "Default bus grpc port");
  fs.StringVar(&out->module, "module", "worker", "module name");
  fs.StringVar(&args->LogConfigFile, "log_config_path", "/home/zd/config/log.json",
               "log configuration path");
}

void FinishStartArgs(::taskweave::worker::config::StartArgs& args,
                     const common::utils::EnvLookup& getenv) {
  // The first ".." drops the file name and the second its directory: /home/zd/config/config.yaml
  // leads to /home/zd/resource.
  args.ResourcePath = common::utils::JoinPath({args.ConfFile, "../../resource"});
  if (auto cpu = PositiveInt(getenv("CPU_LIMIT"))) args.CPU = *cpu;
  // Bytes become whole MiB, rounded down: 1073741824 gives 1024, and 1048575 gives 0, which still
  // replaces the flag's value.
  if (auto bytes = PositiveInt(getenv("MEMORY_LIMIT_BYTES"))) args.Memory = *bytes / (1 << 20);
}

}  // namespace taskweave::cmd::worker::process
