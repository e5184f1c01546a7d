// Internal pieces shared by the files of the invocation road.
#pragma once

#include <string>
#include <string_view>

#include "pkg/common/httpserver/http.h"
#include "pkg/common/result/result.h"
#include "pkg/frontend-invoke/frontend/invoke.h"

namespace taskweave::frontend_invoke::frontend {

// The process's dependencies with every empty field filled by its default.
InvokeDeps& Deps();
// {"code":N,"message":"..."}
void AppendErrorBody(std::string& out, int code, std::string_view message);
void AppendJSONString(std::string& out, std::string_view s);
// Sets the route variable "function-name" (the value is kept by the request).
void SetFunctionNameParam(common::httpserver::Request& req, std::string_view value);
// The request's body buffer when the road owns it (it may be moved out once); else null.
std::string* TakeOwnedBody(common::httpserver::Request& req);
Status HandleHttpRequest(common::httpserver::Request& req, common::httpserver::Response& rsp,
                         const FunctionRequestInfo* parsed);

}  // namespace taskweave::frontend_invoke::frontend
