// The invocation route's handler: a tenant's synchronous call of one of its functions, passed
// to the frontend through the services' frontend client and answered with the function's
// result. Runs on any thread; keeps no state.
#pragma once

#include <string>

#include "pkg/admin/model/model.h"
#include "pkg/admin/router/services.h"
#include "pkg/common/httpserver/http.h"

namespace taskweave::admin::function {

namespace hs = common::httpserver;

// The forwarded request of a call: the caller's state key and node label, "X-Log-Type" "Tail",
// and the URN built from the identity, the path value "urn" and the query's "qualifier".
model::InvokeRequest buildInvokeRequest(const hs::Request& request, model::Header header,
                                        std::string body);

void invokeFunction(const router::Services& services, hs::Request& request,
                    hs::Responder responder);

}  // namespace taskweave::admin::function
