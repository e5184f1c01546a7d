// Replacing the code package of a function version: the package is taken in, stored as a new
// object, and the version record and its publication switch to it in one transaction.
#pragma once

#include <functional>
#include <string>

#include "pkg/common/result/result.h"
#include "pkg/function-repository/model/function.h"
#include "pkg/function-repository/pkgstore/pkgstore.h"
#include "pkg/function-repository/server/context.h"
#include "pkg/function-repository/storage/function_version.h"

namespace taskweave::function_repository::service {

// Runs after a successful upload with the request's parts, the tenant, the changed record and
// the package's temporary file, which it then owns; none installed: GeneratingTraceChain on a
// thread of the process's executor, over a copy of the configuration and a share of the store
// (it may outlive the module), and tests install one that runs it at once.
using PackageAnalysis = std::function<void(const server::Parts&, const server::TenantInfo&,
                                           const storage::FunctionVersionValue&, std::string path)>;
void SetPackageAnalysis(PackageAnalysis analysis);

Result<model::FunctionVersion> GetUploadFunctionCodeResponse(
    server::Context& ctx, const model::FunctionQueryInfo& ref,
    const model::FunctionCodeUploadRequest& req, pkgstore::ByteStream& code);

}  // namespace taskweave::function_repository::service
