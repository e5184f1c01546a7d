// The HTTP trigger routes of the frontend's HTTP/1.1 router.
#pragma once

namespace taskweave::common::httpserver {
class Router;
}

namespace taskweave::frontend_invoke::api {

// POST, GET, DELETE and PUT on "/service/{appID}/{resourceID:*}", served by v1::Handle off the
// server's I/O threads.
void InitHTTPTriggerRouter(common::httpserver::Router& router);

}  // namespace taskweave::frontend_invoke::api
