// The HTTP trigger endpoint: "/service/<app id>/<resource id>" finds the trigger, checks the
// request (and its signature when the trigger asks for one), invokes the bound function with
// the request as its event and turns the function's JSON reply into the HTTP reply.
#pragma once

#include <string_view>

#include "pkg/common/result/result.h"

namespace taskweave::common::httpserver {
class Request;
struct Response;
class Responder;
}  // namespace taskweave::common::httpserver

namespace taskweave::frontend_invoke::api::v1 {

// The route handler (blocks while the function runs).
void Handle(common::httpserver::Request& req, common::httpserver::Response& rsp);
// The registered route: the same answers, the invocation on the frontend's chain of completions
// (no thread waits for the function).
void HandleRoute(common::httpserver::Request& req, common::httpserver::Responder responder);

// Writes the function's reply {"statusCode", "contentType", "headers", "body"} into rsp (after
// clearing it). A reply that cannot be used fails with the reply text; rsp then keeps what was
// taken so far.
Status ConvertFunctionReply(std::string_view reply, common::httpserver::Response& rsp);

}  // namespace taskweave::frontend_invoke::api::v1
