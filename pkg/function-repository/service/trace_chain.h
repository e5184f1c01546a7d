// The trace-chain analysis of an uploaded nodejs package: the package is unpacked into a
// private directory, the analysis script runs over it, and the text after the last ":" of its
// output is published as the function's trace chain.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/common/result/result.h"
#include "pkg/function-repository/config/config.h"
#include "pkg/function-repository/server/context.h"
#include "pkg/function-repository/storage/function_version.h"

namespace taskweave::function_repository::service {

struct TraceChainOptions {
  // The program and the script, split at " "; the program is looked up on PATH once.
  std::string command = "node /home/zd/bin/CallingGraphAnalysis.js";
  // The script's time; its process group is killed when it runs out.
  std::chrono::milliseconds limit = std::chrono::seconds(600);
  // The most the script may write; past it its group is killed and nothing is saved (the chain
  // is one etcd value).
  std::size_t maxOutput = 1 << 20;
};
void SetTraceChainOptions(TraceChainOptions options);

// The background task of an upload: runs the analysis for a nodejs version that is the
// configured default version (parts' configuration) and saves the chain into parts' store, then
// removes the package file, which it owns, on every path.
void GeneratingTraceChain(const server::Parts& parts, const server::TenantInfo& tenant,
                          const storage::FunctionVersionValue& value, std::string packagePath);

// Unpacks the package into a new directory under $TMPDIR (mode 0700, files 0600; links and
// special entries and names leaving the directory skipped; at most limits' "fileCountsMax"
// entries and "unzipFileSizeMaxMB" MiB, each entry at most its declared size), runs the script
// with the function name and that directory, and removes the directory whatever the outcome.
Result<std::string> ExecScript(const config::PackageConfig& limits, std::string_view functionName,
                               const std::string& packagePath);

}  // namespace taskweave::function_repository::service
