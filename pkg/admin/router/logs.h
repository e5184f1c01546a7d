// The log search route (POST "/serverless/v1/logs/search"): the caller's search, checked so
// that only texts of the allowed kinds enter the query, sent to the log store client; the
// caller's tenant filters the lines. Stateless; any thread.
#pragma once

#include "pkg/admin/router/router.h"

namespace taskweave::admin::router {

void searchLog(hs::Request& request, hs::Responder responder);

// Adds the route's handler under its name in the route table.
void RegisterLogs(Handlers& handlers);

}  // namespace taskweave::admin::router
