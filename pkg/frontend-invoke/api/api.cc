/*
 * Registers one asynchronous handler for four methods on a single path pattern; the handler
 * fetches the parameters by the names given here.
 */
#include "pkg/frontend-invoke/api/api.h"

#include "pkg/common/httpserver/router.h"
#include "pkg/frontend-invoke/api/v1/trigger.h"
#include "pkg/frontend-invoke/frontend/invoke.h"

namespace taskweave::frontend_invoke::api {

void InitHTTPTriggerRouter(common::httpserver::Router& router) {
  for (const char* method : {"POST", "GET", "DELETE", "PUT"})
    router.HandleAsync(method, "/service/{appID}/{resourceID:*}", v1::HandleRoute);
}

}  // namespace taskweave::frontend_invoke::api
