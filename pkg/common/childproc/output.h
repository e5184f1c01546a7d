// Running a child for its standard output within a time limit: the child leads a process group
// of its own, and the whole group is killed when the time runs out or the output grows past its
// bound.
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <string>

#include "pkg/common/childproc/childproc.h"
#include "pkg/common/result/result.h"

namespace taskweave::common::childproc {

struct OutputLimits {
  std::chrono::milliseconds timeout{10000};
  std::size_t maxOutput = std::numeric_limits<std::size_t>::max();
  Reaper* reaper = nullptr;  // null: the process reaper
};

// Spawns the child with its standard output piped (the options' stdout mode and process group
// are overridden) and returns what it wrote once it exited with status 0. Errors: the spawn's,
// "timed out after %dms", "output exceeds %d bytes" (the group killed in both cases) and the
// exit status of a child that failed ("exit status 1", "signal: killed").
Result<std::string> Output(SpawnOptions options, const OutputLimits& limits);

}  // namespace taskweave::common::childproc
