// The six metrics routes (POST "/serverless/v1/metrics/<kind>/search"): the function is looked
// up in the repository for its revision and creation time, then each metric of the route is
// queried in order; a list the route does not query is null. Stateless; any thread.
#pragma once

#include "pkg/admin/router/router.h"
#include "pkg/admin/router/services.h"

namespace taskweave::admin::router {

void metricsAll(const Services& services, hs::Request& request, hs::Responder responder);
void metricsInvocation(const Services& services, hs::Request& request, hs::Responder responder);
void metricsDuration(const Services& services, hs::Request& request, hs::Responder responder);
void metricsSuccessRate(const Services& services, hs::Request& request, hs::Responder responder);
void metricsFailure(const Services& services, hs::Request& request, hs::Responder responder);
void metricsInstance(const Services& services, hs::Request& request, hs::Responder responder);

// Adds the routes' handlers under their names in the route table; they use services, which
// outlives them.
void RegisterMetrics(Handlers& handlers, const Services& services);

}  // namespace taskweave::admin::router
