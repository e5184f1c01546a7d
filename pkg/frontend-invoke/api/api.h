// The HTTP trigger routes of the frontend's HTTP/1.1 router.
#pragma once

namespace taskweave::common::httpserver {
class Router;
}

namespace taskweave::frontend_invoke::api {

// POST, GET, DELETE and PUT on "/service/{appID}/{resourceID:*}", served by v1::HandleRoute
// (the invocation road's chain of completions).
void InitHTTPTriggerRouter(common::httpserver::Router& router);

}  // namespace taskweave::frontend_invoke::api
