// Creating a function's "$latest" version, updating the configuration of a version, and the
// conversion of a stored version record into its REST form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/result/result.h"
#include "pkg/function-repository/config/config.h"
#include "pkg/function-repository/model/function.h"
#include "pkg/function-repository/server/context.h"
#include "pkg/function-repository/storage/function_version.h"
#include "pkg/function-repository/storage/storage.h"

namespace taskweave::function_repository::service {

// Writes "$latest", its status record and, for "local" code, its publication, in one commit.
Result<model::FunctionVersion> CreateFunctionInfo(server::Context& ctx,
                                                  const model::FunctionCreateRequest& req);
// Replaces the settings of the named version and gives it a new revision id.
Result<model::FunctionVersion> UpdateFunctionInfo(server::Context& ctx,
                                                  const model::FunctionQueryInfo& ref,
                                                  const model::FunctionUpdateRequest& req);
// The layer URNs must name existing layer versions compatible with runtime, each once.
Status CheckFunctionLayerList(storage::Txn& txn, const std::vector<std::string>& layers,
                              std::string_view runtime);
// Never fails: an environment that does not decipher becomes an empty object.
model::FunctionVersion BuildFunctionVersionModel(const config::URNConfig& urn,
                                                 const storage::FunctionVersionKey& key,
                                                 const storage::FunctionVersionValue& value);

}  // namespace taskweave::function_repository::service
