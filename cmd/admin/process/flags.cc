/*
 * Defines the shared configuration flags with "admin-service" as the default module name.
 */
#include "cmd/admin/process/flags.h"

namespace taskweave::cmd::admin::process {

void DefineFlags(common::flags::FlagSet& fs, Flags* out) {
  shared::process::DefineConfigFlags(fs, out, "admin-service");
}

}  // namespace taskweave::cmd::admin::process
