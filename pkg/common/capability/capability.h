// ClearCurrentCAPs: empties the effective, permitted and inheritable capability sets of the
// calling thread (only that thread). Callers keep the work on that one thread around the call.
#pragma once

#include "pkg/common/result/result.h"

namespace taskweave::common::capability {

Status ClearCurrentCAPs();

}  // namespace taskweave::common::capability
