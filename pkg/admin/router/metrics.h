// The six metrics routes (POST "/serverless/v1/metrics/<kind>/search"): the function is looked
// up in the repository for its revision and creation time, then each metric of the route is
// queried in order; a list the route does not query is null. Stateless; any thread.
#pragma once

#include "pkg/admin/router/router.h"

namespace taskweave::admin::router {

void metricsAll(hs::Request& request, hs::Responder responder);
void metricsInvocation(hs::Request& request, hs::Responder responder);
void metricsDuration(hs::Request& request, hs::Responder responder);
void metricsSuccessRate(hs::Request& request, hs::Responder responder);
void metricsFailure(hs::Request& request, hs::Responder responder);
void metricsInstance(hs::Request& request, hs::Responder responder);

// Adds the routes' handlers under their names in the route table.
void RegisterMetrics(Handlers& handlers);

}  // namespace taskweave::admin::router
