// Internal pieces shared by the files of the invocation road.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/common/httpserver/http.h"
#include "pkg/common/result/result.h"
#include "pkg/frontend-invoke/frontend/invoke.h"
#include "runtime_rpc.pb.h"

namespace taskweave::frontend_invoke::instancepool {
class Instance;
}

namespace taskweave::frontend_invoke::frontend {

// The process's dependencies with every empty field filled by its default.
InvokeDeps& Deps();
// {"code":N,"message":"..."}
void AppendErrorBody(std::string& out, int code, std::string_view message);
void AppendJSONString(std::string& out, std::string_view s);
// Sets the route variable "function-name" (the value is kept by the request).
void SetFunctionNameParam(common::httpserver::Request& req, std::string_view value);
Status HandleHttpRequest(common::httpserver::Request& req, common::httpserver::Response& rsp,
                         const FunctionRequestInfo* parsed);

// One call through a leased instance, ready for the stream (StartRequest done).
struct PreparedCall {
  std::shared_ptr<instancepool::Instance> instance;
  std::string requestID;
  std::string traceID;
  runtime_rpc::StreamingMessage msg;
};
// HandleHttpRequest's steps up to the message. With `wait` false only an instance with a free
// slot now is taken; without one the result has no instance (and nothing was started).
Result<PreparedCall> PrepareCall(common::httpserver::Request& req,
                                 const FunctionRequestInfo* parsed, bool wait);
// Ends the call's request on its instance and, on success, writes the notification as the body.
Status FinishCall(PreparedCall& call, Status st, const runtime_service::NotifyRequest* notify,
                  common::httpserver::Response& rsp);
// True when the call failed because its instance no longer exists (the bus does not know it,
// or its runtime went away or could not be reached), so another instance may take the call.
bool InstanceGone(const Status& st, const runtime_service::NotifyRequest* notify);
// Invoke's steps before the instance: alias, resources, headers. `answered` when the response
// has been written (a resource refusal).
Status InvokePrelude(common::httpserver::Request& req, common::httpserver::Response& rsp,
                     FunctionRequestInfo& info, bool& answered, std::string& executedVersion);
void SetInvokeHeaders(common::httpserver::Response& rsp, std::string executedVersion,
                      std::string_view traceID);

}  // namespace taskweave::frontend_invoke::frontend
