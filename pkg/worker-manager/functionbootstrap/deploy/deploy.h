// The admin API calls that deploy one system function: query it, create it when the admin
// service does not know it, or update it (code and configuration) when it exists with the same
// runtime. Every call goes through the given signed admin client and returns the admin's
// function record. The calls hold no state and may run from any thread.
#pragma once

#include <string>
#include <string_view>

#include "pkg/cli/pkg/function/function.h"
#include "pkg/common/adminhttputil/client.h"
#include "pkg/common/result/result.h"

namespace taskweave::worker_manager::functionbootstrap::deploy {

inline constexpr std::string_view kSystemService = "system";
inline constexpr std::string_view kSystemKind = "custom";
inline constexpr std::string_view kLatest = "$latest";
// The repository's "function not found".
inline constexpr int kFunctionNotFoundCode = 4115;

using AdminFunction = cli::pkg::function::Function;

// Where the calls go.
struct Admin {
  common::adminhttputil::Client& client;
  std::string host;  // scheme, host and port
};

// GET <host>/serverless/v1/functions/<full name>?qualifier=<qualifier, escaped> after the service,
// name and version checks. The record's name is the function part of the composite name. A coded
// error of the admin keeps its code.
Result<AdminFunction> Query(const Admin& admin, const cli::pkg::function::QueryInfo& info);
// POST <host>/serverless/v1/functions with the form and the code package.
Result<AdminFunction> Create(const Admin& admin, const cli::pkg::function::DeployMap& form,
                             const std::string& packagePath);
// PUT <host>/serverless/v1/functions/<id> with the form and the code package.
Result<AdminFunction> Update(const Admin& admin, const std::string& id,
                             const cli::pkg::function::DeployMap& form,
                             const std::string& packagePath);

// One deployment of the named function of the service "system" (kind "custom") with its
// definition and code package: checks, query, then create or update. A deployed function whose
// runtime differs is refused with "runtime should not be modified".
Result<AdminFunction> Deploy(const Admin& admin, const std::string& name,
                             const cli::pkg::function::FunctionConfig& definition,
                             const std::string& packagePath);

}  // namespace taskweave::worker_manager::functionbootstrap::deploy
