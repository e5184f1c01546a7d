// A program's start as the benchmarks time it: from just before posix_spawn until its port on
// 127.0.0.1 accepts a connection (probed every 100 µs, so a figure carries up to 0.1 ms of probe
// delay), or until it exits. The child's standard streams are /dev/null; it is killed once
// measured. Not thread-safe.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace taskweave::bench {

struct StartedProgram {
  std::vector<std::string> argv;  // argv[0] is a path
  std::vector<std::string> env;   // added to this process's environment
  bool listens = true;            // false: timed until it exits
};

// Exec until the port accepts (or the exit) in µs; negative when it could not be started (-1),
// exited before listening (-2) or took more than 10 s (-3).
double StartUs(const StartedProgram& program, int port);

// Starts the program, standard output to the pipe whose read end is returned through `out`;
// the child's pid, or -1.
pid_t SpawnWithOutput(const StartedProgram& program, int& out);

}  // namespace taskweave::bench
