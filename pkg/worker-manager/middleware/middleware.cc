/*
 * Wraps an asynchronous handler so that one interface log line is written when its reply is sent.
 * A ContextMeta shared between the request's values and the reply interceptor carries the function
 * key: the handler fills it through UpdateContextFuncKey, and the interceptor reads it later.
 */
#include "pkg/worker-manager/middleware/middleware.h"

#include <chrono>
#include <memory>
#include <utility>

#include "pkg/common/gofmt/forms.h"
#include "pkg/worker-manager/log/log.h"

namespace taskweave::worker_manager::middleware {

namespace http = common::httpserver;

common::httpserver::Middleware New() {
  return [](http::AsyncHandler next) -> http::AsyncHandler {
    return [next = std::move(next)](http::Request& req, http::Responder responder) {
      auto meta = std::make_shared<ContextMeta>();
      // The record must be in the request before next runs, or the handler would have nothing to
      // fill in.
      req.SetValue(kContextKey, meta);
      auto start = std::chrono::steady_clock::now();
      // Copied into a string because the interceptor can run after this call has returned and
      // receives only the response.
      std::string traceID(req.Header("X-Trace-ID").value_or(""));
      next(req, std::move(responder).Intercept([meta, start,
                                                traceID = std::move(traceID)](http::Response& r) {
        log::InterfaceLog line;
        // Read only now, so a key the handler set at any time before replying is included;
        // otherwise these fields stay empty.
        line.BusinessID = meta->FuncKey.BusinessID;
        line.FunctionName = meta->FuncKey.FuncName;
        line.Version = meta->FuncKey.FuncVersion;
        line.TraceID = traceID;
        line.Code = std::to_string(r.status);
        line.InnerCode = std::string(r.Header("X-Inner-Code").value_or(""));
        line.Desc = common::gofmt::FormatDuration(std::chrono::steady_clock::now() - start);
        log::Write(line);
      }));
    };
  };
}

void UpdateContextFuncKey(http::Request& req, const common::metadata::FunctionKey& key) {
  const auto* meta = req.ValueAs<std::shared_ptr<ContextMeta>>(kContextKey);
  // Covers both a missing record and a stored pointer that is null.
  if (meta == nullptr || *meta == nullptr) {
    return;
  }
  (*meta)->FuncKey.BusinessID = key.BusinessID;
  (*meta)->FuncKey.FuncName = key.FuncName;
  (*meta)->FuncKey.FuncVersion = key.FuncVersion;
}

}  // namespace taskweave::worker_manager::middleware
