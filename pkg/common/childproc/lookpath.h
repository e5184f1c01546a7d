// Executable search on the search path with Go's exec.LookPath rules and texts:
//   a name with "/" is checked as it stands; otherwise each PATH entry (an empty one is ".")
//   joined with the name; the first regular-or-other non-directory file with an execute bit
//   wins; a match that is not absolute is refused (found relative to the current directory).
// Errors: `exec: "name": executable file not found in $PATH`,
//         `exec: "name": cannot run executable found relative to current directory`,
//         `exec: "/x/name": stat /x/name: no such file or directory`,
//         `exec: "/x/name": permission denied`.
#pragma once

#include <string>
#include <string_view>

#include "pkg/common/result/result.h"

namespace taskweave::common::childproc {

// Searches the given PATH value.
Result<std::string> LookPathIn(std::string_view file, std::string_view pathEnv);
// Searches this process's PATH.
Result<std::string> LookPath(std::string_view file);
// "exec: \"file\": executable file not found in $PATH"
Error NotFoundError(std::string_view file);

}  // namespace taskweave::common::childproc
