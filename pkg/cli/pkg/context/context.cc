/*
 * Holds the process-wide context, created on first call and never deleted; GetTraceID returns a
 * reference into it, not a copy.
 */
#include "pkg/cli/pkg/context/context.h"

namespace taskweave::cli::pkg::context {

Context& ProcessContext() {
  static Context* c = new Context();
  return *c;
}

const std::string& GetTraceID() { return ProcessContext().TraceID; }

}  // namespace taskweave::cli::pkg::context
