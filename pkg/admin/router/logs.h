// The log search route (POST "/serverless/v1/logs/search"): the caller's search, checked so
// that only texts of the allowed kinds enter the query, sent to the log store client; the
// caller's tenant filters the lines. Stateless; any thread.
#pragma once

#include "pkg/admin/router/router.h"
#include "pkg/admin/router/services.h"

namespace taskweave::admin::router {

void searchLog(const Services& services, hs::Request& request, hs::Responder responder);

// Adds the route's handler under its name in the route table; it uses services, which outlives
// it.
void RegisterLogs(Handlers& handlers, const Services& services);

}  // namespace taskweave::admin::router
