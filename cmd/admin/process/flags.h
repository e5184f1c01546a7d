// The admin-service module's command-line flags, defined on a simple flag set.
#pragma once

#include "cmd/shared/process/config_flags.h"
#include "pkg/common/flags/flagset.h"

namespace taskweave::cmd::admin::process {

using Flags = shared::process::ConfigFlags;

// Defines the flags on fs with their defaults; parsing fs fills *out, which must outlive fs.
void DefineFlags(common::flags::FlagSet& fs, Flags* out);

}  // namespace taskweave::cmd::admin::process
