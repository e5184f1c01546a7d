// The request middleware of the create and delete routes: it measures each request and writes
// its interface log line, with the function the handlers name through UpdateContextFuncKey.
#pragma once

#include <string>
#include <string_view>

#include "pkg/common/httpserver/http.h"
#include "pkg/common/metadata/function_key.h"

namespace taskweave::worker_manager::middleware {

// The request's interface log record, kept in the request's values under kContextKey.
struct ContextMeta {
  common::metadata::FunctionKey FuncKey;
};

inline constexpr std::string_view kContextKey = "context";

// The middleware: puts a fresh record into the request, calls the handler and, when the reply
// is sent, writes business id, function name, version, the "X-Trace-ID" request header, the
// status, the "X-Inner-Code" reply header and the elapsed time as a duration text.
common::httpserver::Middleware New();

// Names the request's function in its record (business id, function name and version are
// taken); does nothing for a request without one.
void UpdateContextFuncKey(common::httpserver::Request& req,
                          const common::metadata::FunctionKey& key);

}  // namespace taskweave::worker_manager::middleware
