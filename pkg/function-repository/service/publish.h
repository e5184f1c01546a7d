// Publishing "$latest" as the function's next numbered version.
#pragma once

#include <string>
#include <string_view>

#include "pkg/common/result/result.h"
#include "pkg/function-repository/model/function.h"
#include "pkg/function-repository/server/context.h"

namespace taskweave::function_repository::service {

// 4110 when the function already holds more version records than "versionMax".
Status CheckFunctionVersion(server::Context& ctx, std::string_view functionName);
Result<model::PublishResponse> PublishFunction(server::Context& ctx, std::string_view functionName,
                                               std::string_view revisionID,
                                               std::string_view description);

}  // namespace taskweave::function_repository::service
