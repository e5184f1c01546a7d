// The launcher: the root command "startprocess" with its persistent flags, and the dispatch of
// --module to the start function of a module. The launcher keeps only the module name; every
// module parses the same command line again with its own flags.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/flags/command.h"

namespace taskweave::cmd::taskweave {

// Values of the root command's flags as the launcher parses them; only `module` is used here.
struct RootFlags {
  std::string module;
  std::string configPath;
  std::string logConfigPath;
  std::string storageConfigPath;
  std::string config;
  std::string logDir;
  std::int64_t cpu = 0;
  std::int64_t mem = 0;
  std::int64_t rmPort = 0;
  std::string workerAgentPort;
  bool printMetrics = false;
  std::string busGrpcPort;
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
  std::string runtimeDir;
  std::string runtimeLogsDir;
  bool setCmdCred = false;
  std::string pythonDependencyPath;
  std::int64_t procMetricsCPU = 0;
  std::int64_t procMetricsMemory = 0;
  // Options of the worker manager's and the domain scheduler's own commands, accepted here so
  // that their command lines pass through to those modules.
  std::string listenAddress;
  bool enableAPIV1 = false;
  bool enableTenant = false;
  std::string protocolType;
  bool isClusterMode = false;
  std::string clusterType;
  std::string logPath;
  std::string globalSchedulerAddress;
  std::string name;
  std::int64_t level = 0;
};

// The number of the launcher's own persistent flags; the pass-through options follow them.
inline constexpr std::size_t kPersistentFlagCount = 28;

// Defines the 28 persistent flags in their fixed order, then the pass-through options.
void DefineRootFlags(common::flags::GnuFlagSet& fs, RootFlags* flags);

// The root command with its flags defined; *flags must outlive it.
std::unique_ptr<common::flags::Command> NewRootCommand(RootFlags* flags);

// One row of the dispatch table. start returns the process's exit status: 0 after a clean
// end, non-zero after a failed start (its error line already written).
struct ModuleEntry {
  std::string_view name;
  int (*start)();
};

// The modules built so far. A module joins the table when its start function exists; until
// then its name takes the unknown-module path.
std::span<const ModuleEntry> ModuleTable();

// Calls the start function whose name equals module exactly and returns its status; otherwise
// writes "error module" and a line feed to out and returns 0.
int Dispatch(std::string_view module, std::span<const ModuleEntry> table,
             const common::flags::Writer& out);

// Parses args (after the program path) and dispatches. Returns the process status: 1 after a
// command-line error (reported twice on err), else the module's status (0 without a module).
int Run(const std::vector<std::string>& args, std::span<const ModuleEntry> table,
        const common::flags::Writer& out, const common::flags::Writer& err);

}  // namespace taskweave::cmd::taskweave
