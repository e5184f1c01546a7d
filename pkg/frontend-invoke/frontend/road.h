// Internal pieces shared by the files of the invocation road.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/httpserver/http.h"
#include "pkg/common/result/result.h"
#include "pkg/frontend-invoke/frontend/invoke.h"
#include "pkg/frontend-invoke/grpc/stream.h"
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
// The error reply of the road: the status of the first inner code, the JSON body with the second
// (4022 for the node-label refusal), one access-log record.
void SetLogAndSendResponse(int statusInner, int bodyInner, std::string_view text,
                           common::httpserver::Response& rsp);
// The tenant limit of the diagnostic and future routes (tenant "0"): true when refused and
// answered with 500 / 4023.
bool TenantZeroRefused(common::httpserver::Response& rsp);
inline constexpr std::string_view kNoTokensText =
    "failed to get any tokens from token bucket for the request";
// The routes that act on invocations or instances by id: a caller CallerTrusted refuses is
// answered 403 (true).
bool PeerRefused(const common::httpserver::Request& req, common::httpserver::Response& rsp);
// Whether "invokeLimit"."enable" is set.
bool InvokeLimitOn();
// The process's bus connection (the default of InvokeDeps::busChannel).
std::shared_ptr<::grpc::Channel> ProcessBusChannel();
// Sets the route variable "function-name" (the value is kept by the request).
void SetFunctionNameParam(common::httpserver::Request& req, std::string_view value);
Status HandleHttpRequest(common::httpserver::Request& req, common::httpserver::Response& rsp,
                         const FunctionRequestInfo* parsed);

// A copy of a request that outlives the I/O thread's part of it: its texts, the body included,
// in one buffer.
struct CallContext {
  std::string arena;
  std::vector<common::httpserver::HeaderField> headers;
  common::httpserver::Request req;
};
CallContext* CopyRequest(const common::httpserver::Request& src);

// One call through a leased instance, ready for the stream (StartRequest done).
struct PreparedCall {
  std::shared_ptr<instancepool::Instance> instance;
  std::string requestID;
  std::string traceID;
  // Built in an arena of its own and written from there.
  grpc::ArenaMessage msg;
};
// HandleHttpRequest's steps up to the message. With `wait` false only an instance with a free
// slot now is taken; without one the result has no instance (and nothing was started).
Result<PreparedCall> PrepareCall(common::httpserver::Request& req,
                                 const FunctionRequestInfo* parsed, bool wait);
// Ends the call's request on its instance and, on success, moves the notification's message into
// the body.
Status FinishCall(PreparedCall& call, Status st, runtime_service::NotifyRequest* notify,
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
