// The function and service route handlers: create (with the code package), update, read,
// list, versions, publish and delete a function, and list a service's functions. Each binds
// the identity from the headers only, binds and checks its input, calls the process's
// repository client and answers with the repository's result. Stateless; any thread.
#pragma once

#include "pkg/common/httpserver/http.h"

namespace taskweave::admin::function {

void createFunction(common::httpserver::Request& request, common::httpserver::Responder r);
void updateFunction(common::httpserver::Request& request, common::httpserver::Responder r);
void getFunction(common::httpserver::Request& request, common::httpserver::Responder r);
void deleteFunction(common::httpserver::Request& request, common::httpserver::Responder r);
void publishFunction(common::httpserver::Request& request, common::httpserver::Responder r);
void getFunctionList(common::httpserver::Request& request, common::httpserver::Responder r);
void getFunctionVersion(common::httpserver::Request& request, common::httpserver::Responder r);
void getService(common::httpserver::Request& request, common::httpserver::Responder r);

}  // namespace taskweave::admin::function
