/*
 * Defines the flags, reads them, and starts, waits for and stops the admin.
 */
#include "cmd/admin/process/process.h"

#include <utility>

#include "cmd/admin/process/admin.h"
#include "cmd/admin/process/flags.h"
#include "pkg/common/flags/flagset.h"
#include "pkg/common/signals/signals.h"

namespace taskweave::cmd::admin::process {

int StartAdminProcess() {
  // Taken before the flags and the admin exist; stop.Wait() below holds this function until it
  // fires, and a failed start skips that wait.
  auto stop = common::signals::WaitForSignal();
  Flags flags;
  DefineFlags(common::flags::CommandLine(), &flags);
  common::flags::Parse();
  Admin::Options options;
  options.configPath = flags.configPath;
  options.logConfigPath = flags.logConfigPath;
  Admin admin(std::move(options));
  if (!admin.Start()) return 1;
  stop.Wait();
  admin.Stop();
  return 0;
}

}  // namespace taskweave::cmd::admin::process
