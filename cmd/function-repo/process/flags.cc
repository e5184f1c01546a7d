/*
 * Forwards to the shared config flag definitions, passing "function-repo" for this module.
 */
#include "cmd/function-repo/process/flags.h"

namespace taskweave::cmd::function_repo::process {

void DefineFlags(common::flags::FlagSet& fs, Flags* out) {
  shared::process::DefineConfigFlags(fs, out, "function-repo");
}

}  // namespace taskweave::cmd::function_repo::process
