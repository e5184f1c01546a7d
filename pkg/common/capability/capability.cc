#include "pkg/common/capability/capability.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/common/logger/log.h"
#include "pkg/common/logger/sink.h"

namespace taskweave::common::capability {

Status ClearCurrentCAPs() {
  auto& log = logger::GetLogger();
  __user_cap_header_struct header{};
  header.version = 0;
  header.pid = 0;
  // With version 0 and no data the kernel fills in its preferred version.
  if (syscall(SYS_capget, &header, nullptr) != 0) {
    std::string err = logger::ErrnoText(errno);
    log.Errorf("failed to get CAP err %s", err);
    return Fail(err);
  }
  header.pid = 0;
  // Two data records (capabilities 0-31 and 32-63) for versions 2 and 3; one for version 1.
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capset, &header, data) != 0) {
    std::string err = logger::ErrnoText(errno);
    log.Errorf("failed to set CAP err %s,pid %d,version %d", err, header.pid, header.version);
    return Fail(err);
  }
  return Ok();
}

}  // namespace taskweave::common::capability
