// The worker's command-line flags, defined on a simple flag set: most go into StartArgs, the
// rest are process-wide switches of the worker.
#pragma once

#include <string>

#include "pkg/common/flags/flagset.h"
#include "pkg/common/utils/utils.h"
#include "pkg/worker/config/start_args.h"

namespace taskweave::cmd::worker::process {

struct Flags {
  bool printMetrics = false;  // log every metrics answer
  std::string busGrpcPort;    // the bus gRPC port handed to RPC runtimes
  std::string module;         // accepted, not used
};

// Defines the flags on fs with their defaults; parsing fs fills *args and *out, which must
// outlive fs.
void DefineFlags(common::flags::FlagSet& fs, ::taskweave::worker::config::StartArgs* args,
                 Flags* out);

// Completes parsed start arguments: ResourcePath from ConfFile, and the CPU_LIMIT and
// MEMORY_LIMIT_BYTES overrides (each only when it is a decimal integer above 0).
void FinishStartArgs(::taskweave::worker::config::StartArgs& args,
                     const common::utils::EnvLookup& getenv = common::utils::GetEnv);

}  // namespace taskweave::cmd::worker::process
