// The REST reply writers of the worker manager's API: chaining of request middlewares around a
// handler, and the two JSON replies that carry the platform's inner code in "X-Inner-Code".
//
// The writers fill the reply a handler is building (the Response of a handler, or the Reply()
// of its Responder); nothing else may be written to it afterwards. Neither sets a content
// type. Everything here is safe to call from any thread on distinct replies.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "pkg/common/httpserver/http.h"
#include "pkg/common/jsoncodec/writer.h"
#include "pkg/common/result/result.h"

namespace taskweave::common::middleware::httphandler {

using Middleware = httpserver::Middleware;

// Applies the middlewares from the last to the first: the last one wraps the handler, and a
// request passes the first one first. With none the handler is returned unchanged.
httpserver::AsyncHandler WrapperHandler(httpserver::AsyncHandler handler,
                                        std::initializer_list<Middleware> middlewares);
httpserver::AsyncHandler WrapperHandler(httpserver::AsyncHandler handler,
                                        const std::vector<Middleware>& middlewares);

// Status `status`; "X-Inner-Code" and the body {"code","message"} carry the error's own code
// when it has one, else `code`; the message is the error's text.
void SetErrorResponse(httpserver::Response& w, int status, int code, const Error& err);

// Status 200, "X-Inner-Code" `code`, the body the JSON text (none when encoding failed).
void SetJSONResponseText(httpserver::Response& w, int code, const Result<std::string>& json);

// Status 200, "X-Inner-Code" `code`, the body the value's JSON. A value without a JSON form is
// logged ("failed to marshal response, %s") and leaves the body empty.
template <class T>
void SetJSONResponse(httpserver::Response& w, int code, const T& value) {
  SetJSONResponseText(w, code, jsoncodec::TryMarshal(value));
}

}  // namespace taskweave::common::middleware::httphandler
