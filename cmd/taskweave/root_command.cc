/*
 * Turns a command line into the start of one module. Run binds the flags to a local RootFlags, and
 * Execute parses the arguments into it before the run callback reads the module name and hands it
 * to Dispatch. Dispatch searches the table it was given, and the start function's status travels
 * back through a variable the callback captures. Start functions take no arguments, so the other
 * parsed values go no further than this struct.
 */
#include "cmd/taskweave/root_command.h"

#include <array>

#include "cmd/admin/process/process.h"
#include "cmd/domain-scheduler/process/process.h"
#include "cmd/faas-trigger/process/process.h"
#include "cmd/frontend/process/process.h"
#include "cmd/function-repo/process/process.h"
#include "cmd/functiontask/process/process.h"
#include "cmd/runtime-manager/process/process.h"
#include "cmd/worker-manager/process/process.h"
#include "cmd/worker/agent/agent.h"
#include "cmd/worker/process/process.h"

namespace taskweave::cmd::taskweave {

// Names, defaults and help texts here make up the usage output, which the launcher's binary test
// compares as a whole. Accepting every option matters even though only the module name is used: an
// undefined one would end the launcher with status 1 before any module starts.
void DefineRootFlags(common::flags::GnuFlagSet& fs, RootFlags* f) {
  // The empty default matches no table entry, so leaving out --module ends in "error module".
  fs.StringVar(&f->module, "module", "", "The name of the module that needs to be started");
  fs.StringVar(&f->configPath, "config_path", "/home/zd/config/config.json", "configuration path");
  fs.StringVar(&f->logConfigPath, "log_config_path", "/home/zd/config/log.json",
               "log configuration path");
  fs.StringVar(&f->storageConfigPath, "storage_config_path", "/home/zd/config/conf.json",
               "storage configuration path");
  // A separate option from config_path, with its own field and default; setting one does not
  // affect the other.
  fs.StringVar(&f->config, "config", "/home/zd/config/config.yaml", "Default configuration path");
  fs.StringVar(&f->logDir, "log-dir", "/home/zd/log/", "Log path");
  fs.Int64Var(&f->cpu, "cpu", 500, "Allocatable CPU");
  fs.Int64Var(&f->mem, "mem", 500, "Allocatable memory");
  // An integer flag, unlike the other ports, so "--rm_port=abc" is rejected here while
  // "--tcp_port=abc" is accepted as text.
  fs.Int64Var(&f->rmPort, "rm_port", 31530, "Default runtime manager port");
  fs.StringVar(&f->workerAgentPort, "worker_agent_port", "22888", "Default worker agent port");
  fs.BoolVar(&f->printMetrics, "print_metrics", false, "Default metrics");
  fs.StringVar(&f->busGrpcPort, "busGrpcPort", "", "Default bus grpc port");
  fs.BoolVar(&f->enableDS, "enable_ds", false, "enable data system");
  fs.StringVar(&f->dsPort, "ds_port", "31501", "data system worker port");
  fs.StringVar(&f->tcpPort, "tcp_port", "22568", "tcp port for peer bus proxy communication");
  fs.StringVar(&f->httpPort, "http_port", "22423",
               "http port for receiving requests from frontend");
  fs.StringVar(&f->grpcPort, "grpc_port", "22769", "grpc port for receiving requests from runtime");
  fs.StringVar(&f->localSchedulerPort, "local_scheduler_port", "22772",
               "local scheduler port for receiving requests from runtime");
  fs.StringVar(&f->globalSchedulerPort, "global_scheduler_port", "22770",
               "global scheduler port for receiving requests from runtime");
  fs.BoolVar(&f->enableScheduler, "enable_scheduler", true, "enable scheduler");
  fs.BoolVar(&f->healthEnable, "health_enable", true, "enable health check");
  fs.BoolVar(&f->metricsEnable, "metrics_enable", true, "enable metrics listen");
  fs.StringVar(&f->runtimeDir, "runtime_dir", "/home/zduser", "init runtime dir for runtimes");
  fs.StringVar(&f->runtimeLogsDir, "runtime_logs_dir", "/home/zduser",
               "init runtime logs dir for runtimes");
  fs.BoolVar(&f->setCmdCred, "setCmdCred", true, "init runtime path for runtimes");
  fs.StringVar(&f->pythonDependencyPath, "pythonDependencyPath", "",
               "init runtime path for runtimes");
  // The one flag defined here with a short form: "-p 5" sets it to 5.
  fs.IntVarP(&f->procMetricsCPU, "proc_metrics_cpu", "p", 0, "init proc metrics cpu");
  fs.IntVar(&f->procMetricsMemory, "proc_metrics_memory", 0, "init proc metrics memory");

  // Pass-through options, long forms only: their modules read them with their own commands.
  fs.StringVar(&f->listenAddress, "listen-address", "",
               "api server listen address of the worker-manager or domain-scheduler");
  // On by default, so turning it off takes the form "--enable-apiv1=false".
  fs.BoolVar(&f->enableAPIV1, "enable-apiv1", true, "enable api v1");
  fs.BoolVar(&f->enableTenant, "enable-tenant", false, "enable tenant support");
  fs.StringVar(&f->protocolType, "protocol-type", "http",
               "the worker-manager api server protocol type");
  fs.BoolVar(&f->isClusterMode, "is-cluster-mode", false,
             "is enable cluster mode, default use etcd standby cluster mode");
  fs.StringVar(&f->clusterType, "cluster-type", "etcd", "the cluster type of worker-manager");
  fs.StringVar(&f->logPath, "log-path", "/home/zd/log", "the worker-manager log path");
  fs.StringVar(&f->globalSchedulerAddress, "global-scheduler-address", "worker-manager:22770",
               "global scheduler address");
  fs.StringVar(&f->name, "name", "", "the domain scheduler name");
  fs.IntVar(&f->level, "level", 1,
            "the domain scheduler manage local scheduler(level=1) or subdomain scheduler(level>1)");
}

// "startprocess" heads the usage line, and the last text opens the help output. The flags keep
// pointers into *flags, so the struct is filled only when the command is executed.
std::unique_ptr<common::flags::Command> NewRootCommand(RootFlags* flags) {
  auto cmd = std::make_unique<common::flags::Command>("startprocess", "start module process",
                                                      "start velquin module process");
  DefineRootFlags(cmd->PersistentFlags(), flags);
  return cmd;
}

// The array is static, so the returned span stays valid after the call. The names are what users
// must type after --module, exactly as spelled here.
std::span<const ModuleEntry> ModuleTable() {
  static constexpr std::array kModules{
      ModuleEntry{"frontend", &frontend::process::StartFrontendProcess},
      ModuleEntry{"functiontask", &functiontask::process::StartFunctiontaskProcess},
      ModuleEntry{"worker", &cmd::worker::agent::StartWorker},
      ModuleEntry{"runtime-manager", &cmd::runtime_manager::process::StartRuntimeManagerProcess},
      ModuleEntry{"function-repo", &cmd::function_repo::process::StartRepoProcess},
      ModuleEntry{"admin-service", &cmd::admin::process::StartAdminProcess},
      ModuleEntry{"domain-scheduler", &cmd::domain_scheduler::process::StartDomainSchedulerProcess},
      ModuleEntry{"worker-manager", &cmd::worker_manager::process::StartWorkermanagerProcess},
      ModuleEntry{"fass-trigger", &cmd::faas_trigger::process::StartFaasTriggerProcess},
  };
  return kModules;
}

// The comparison is exact and case-sensitive, so "Frontend" does not find "frontend". The call
// returns only when the module's start function does.
int Dispatch(std::string_view module, std::span<const ModuleEntry> table,
             const common::flags::Writer& out) {
  for (const auto& entry : table) {
    if (entry.name == module) return entry.start();
  }
  // An unknown name is reported on the normal output and counts as success for the exit status.
  out("error module\n");
  return 0;
}

int Run(const std::vector<std::string>& args, std::span<const ModuleEntry> table,
        const common::flags::Writer& out, const common::flags::Writer& err) {
  // Declared before the command, so it is destroyed after it: the command's flags point into this
  // struct.
  RootFlags flags;
  auto cmd = NewRootCommand(&flags);
  cmd->SetOut(out);
  cmd->SetErr(err);
  // Remains 0 when Execute succeeds without running the callback, as it does for --help.
  int status = 0;
  // Capturing by reference is essential: flags.module is still empty at this point and gets its
  // value during Execute, which also finishes before these locals go away.
  cmd->SetRun(
      [&](const std::vector<std::string>&) { status = Dispatch(flags.module, table, out); });
  // Execute has already printed the error with the usage, so this line is the second report. Only
  // command-line errors take this path; a module's failed start comes back through status.
  if (auto st = cmd->Execute(args); !st) {
    err(st.error().Text() + "\n");
    return 1;
  }
  return status;
}

}  // namespace taskweave::cmd::taskweave
