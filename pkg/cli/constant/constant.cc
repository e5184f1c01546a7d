/*
 * Holds the process-wide configuration, created on first call and never deleted.
 */
#include "pkg/cli/constant/constant.h"

namespace taskweave::cli::constant {

CliConfig& ProcessCliConfig() {
  static CliConfig* c = new CliConfig();
  return *c;
}

}  // namespace taskweave::cli::constant
