// The exec handler: the user's own program run once per invocation. The request body goes to
// its standard input, its standard output is the result; a non-zero exit (or a death by signal)
// is the function's failure with the last lines of its standard error in the message; past the
// time-out its whole process group is killed. Its standard error is also passed on, line by
// line and marked with the call's trace id, to this runtime's own standard error, which the
// runtime manager keeps in the function's log.
//
// RunExec blocks the calling task until the program has ended (at the latest at the time-out,
// plus the moment the kill takes); calls may run concurrently, each with its own child.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "pkg/common/result/result.h"

namespace taskweave::test::standins::runtime {

struct ExecOptions {
  std::vector<std::string> argv;  // argv[0]: the program, an absolute path
  std::vector<std::string> env;   // the program's whole environment, besides TRACE_ID
  std::chrono::milliseconds timeout{60000};
  std::size_t maxOutput = 6 << 20;  // bytes of standard output; more fails the call
  std::size_t tailLines = 5;        // lines of standard error kept for a failure's message
  std::FILE* log = stderr;          // where the program's standard error lines go
};

struct ExecResult {
  int code = 0;         // 0, or 2002 (the function failed)
  std::string message;  // the result, or the failure's text
};

// Runs the program once with `input` on its standard input; the environment gets
// TRACE_ID=<traceID>.
ExecResult RunExec(const ExecOptions& options, const std::string& input,
                   const std::string& traceID);

// The program of `--handler=exec -- PROGRAM`: a name with "/" made absolute against the working
// directory, else looked up on pathEnv; it must be an executable file.
Result<std::string> ResolveProgram(const std::string& program, const std::string& pathEnv);

}  // namespace taskweave::test::standins::runtime
