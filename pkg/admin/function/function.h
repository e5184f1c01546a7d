// The function and service route handlers: create (with the code package), update, read,
// list, versions, publish and delete a function, and list a service's functions. Each binds
// the identity from the headers only, binds and checks its input (services' rules), calls the
// services' repository client and answers with the repository's result. Stateless; any thread.
#pragma once

#include "pkg/admin/router/services.h"
#include "pkg/common/httpserver/http.h"

namespace taskweave::admin::function {

void createFunction(const router::Services& services, common::httpserver::Request& request,
                    common::httpserver::Responder r);
void updateFunction(const router::Services& services, common::httpserver::Request& request,
                    common::httpserver::Responder r);
void getFunction(const router::Services& services, common::httpserver::Request& request,
                 common::httpserver::Responder r);
void deleteFunction(const router::Services& services, common::httpserver::Request& request,
                    common::httpserver::Responder r);
void publishFunction(const router::Services& services, common::httpserver::Request& request,
                     common::httpserver::Responder r);
void getFunctionList(const router::Services& services, common::httpserver::Request& request,
                     common::httpserver::Responder r);
void getFunctionVersion(const router::Services& services, common::httpserver::Request& request,
                        common::httpserver::Responder r);
void getService(const router::Services& services, common::httpserver::Request& request,
                common::httpserver::Responder r);

}  // namespace taskweave::admin::function
