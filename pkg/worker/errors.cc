/*
 * Finds the worker's message texts by code in a single table that is built on first use and never
 * changes afterwards, which is why callers get references and not copies.
 */
#include "pkg/worker/errors.h"

namespace taskweave::worker {

const std::map<int, std::string>& ErrorMessages() {
  static const std::map<int, std::string> table = {
      {kFunctionInvocationException, "function invocation exception"},
      {kFunctionResultExceedsLimit,
       "the return value of the function exceeds the maximum allowed limit"},
      {kInvokeTimedOut, "invoke timed out after %s"},
      {kRuntimeInitTimedOut, "runtime initialization timed out after %s"},
      {kRuntimeBootstrapNotFound, "runtime bootstrap not found"},
      {kRuntimeProcessExit, "runtime process exit"},
      {kReadStoreObjectTimeout, "timeout while reading the storeObject"},
      {kWorkerInternalError, "worker internal error"},
      {kCallOtherFunctionError, "call other function error"},
      {kGetFunctionInstanceError, "get function instance error"},
      {kUnknownMessage, "unknown message"},
  };
  return table;
}

const std::string& ErrorMessage(int code) {
  // Must be static: the function returns a reference, and an ordinary local string would be gone
  // before the caller could read it.
  static const std::string empty;
  const auto& table = ErrorMessages();
  auto it = table.find(code);
  return it == table.end() ? empty : it->second;
}

}  // namespace taskweave::worker
