// Small operations of the runtime manager: the pod address and the addresses given to runtimes,
// the library path runtimes inherit, the runtime log level, file helpers of the collectors, and
// the job ID rules of runtime arguments and log paths. All calls are safe from any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/common/result/result.h"

namespace taskweave::runtime_manager::utils {

// POD_IP, read at every call; "127.0.0.1" (with an error log) when empty or unset.
std::string GetPodIP();
// ("<pod ip>:<rpc port>", "<pod ip>:<grpc port>").
std::pair<std::string, std::string> GetRuntimeProcessAddress(int32_t rpcPort, int32_t grpcPort);
// This process's LD_LIBRARY_PATH as it was at the first call.
const std::string& GetLdLibraryPathEnv();

// Sets the runtime log level from the log configuration at path: its level when it is exactly
// DEBUG, INFO, WARN or ERROR, else INFO.
void SetLogLevel(const std::string& logConfigPath);
// The runtime log level ("INFO" until SetLogLevel ran).
std::string GetLogLevel();

// The whole file; open and read errors as the system reports them.
Result<std::string> ReadStringValueFromFile(const std::string& path);
// Whether the path exists (its own status, symlinks followed); the reason is logged otherwise.
bool Exists(const std::string& path);

// The second "-" part of a trace ID of at least four parts whose third is "trace", else "job".
std::string GetJobIDFromTraceID(std::string_view traceID);
// The second "-" part of a job ID of at least two parts, else "job".
std::string GetJobIDFromJob(std::string_view jobID);

// Go's filepath.Clean and filepath.Join (empty elements skipped, the result cleaned).
std::string CleanPath(std::string_view path);
std::string JoinPath(std::initializer_list<std::string_view> elems);

// Whether the text may stand as one path segment: not empty, no "/", not "." or "..", no NUL.
bool IsSingleSegment(std::string_view s);

}  // namespace taskweave::runtime_manager::utils
