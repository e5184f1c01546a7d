/*
 * Gives the frontend the shared configuration flags, registered under the module name "frontend".
 */
#include "cmd/frontend/process/flags.h"

namespace taskweave::cmd::frontend::process {

void DefineFlags(common::flags::FlagSet& fs, Flags* out) {
  shared::process::DefineConfigFlags(fs, out, "frontend");
}

}  // namespace taskweave::cmd::frontend::process
