// The worker's coded errors: one table from code to message text, fixed at start. Texts that
// end in "%s" are format texts that take a duration text ("30s").
#pragma once

#include <map>
#include <string>

namespace taskweave::worker {

inline constexpr int kFunctionInvocationException = 4002;
inline constexpr int kFunctionResultExceedsLimit = 4004;
inline constexpr int kInvokeTimedOut = 4010;
inline constexpr int kRuntimeInitTimedOut = 4011;
inline constexpr int kRuntimeBootstrapNotFound = 4012;
inline constexpr int kRuntimeProcessExit = 4013;
inline constexpr int kReadStoreObjectTimeout = 4014;
inline constexpr int kWorkerInternalError = 161900;
inline constexpr int kCallOtherFunctionError = 161902;
inline constexpr int kGetFunctionInstanceError = 161904;
inline constexpr int kUnknownMessage = 161905;

// The table; read-only, safe from any thread.
const std::map<int, std::string>& ErrorMessages();

// The message of a code of the table ("" for any other code).
const std::string& ErrorMessage(int code);

}  // namespace taskweave::worker
