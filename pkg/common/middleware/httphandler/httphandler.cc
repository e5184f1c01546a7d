/*
 * Wraps handlers in middlewares and fills in JSON replies with an inner code. Both WrapperHandler
 * forms end in httpserver::Chain. The two reply writers set header and status first, so these
 * stand even when the body cannot be encoded and stays empty.
 */
#include "pkg/common/middleware/httphandler/httphandler.h"

#include "pkg/common/logger/log.h"
#include "pkg/common/types/worker_bodies.h"
#include "pkg/common/zderror/zderror.h"

namespace taskweave::common::middleware::httphandler {

httpserver::AsyncHandler WrapperHandler(httpserver::AsyncHandler handler,
                                        std::initializer_list<Middleware> middlewares) {
  return WrapperHandler(std::move(handler), std::vector<Middleware>(middlewares));
}

httpserver::AsyncHandler WrapperHandler(httpserver::AsyncHandler handler,
                                        const std::vector<Middleware>& middlewares) {
  return httpserver::Chain(std::move(handler), middlewares);
}

void SetErrorResponse(httpserver::Response& w, int status, int code, const Error& err) {
  // Settled before the header is written, so that header and body carry the same code.
  if (auto coded = zderror::FromError(err)) code = coded->Code();
  w.SetHeader("X-Inner-Code", std::to_string(code));
  w.status = status;
  types::HTTPResponse body;
  body.Code = code;
  body.Message = err.Text();
  auto json = jsoncodec::TryMarshal(body);
  if (!json) {
    logger::GetLogger().Errorf("failed to marshal errResponse, code: %d err: %s", code,
                               json.error().Text());
    // Drops what the reply held before, so no earlier body goes out under the error status.
    w.body.clear();
    return;
  }
  w.body = std::move(*json);
}

void SetJSONResponseText(httpserver::Response& w, int code, const Result<std::string>& json) {
  w.SetHeader("X-Inner-Code", std::to_string(code));
  // Overwrites a status set earlier; a handler that wants another one must set it after this call.
  w.status = 200;
  if (!json) {
    logger::GetLogger().Errorf("failed to marshal response, %s", json.error().Text());
    w.body.clear();
    return;
  }
  w.body = *json;
}

}  // namespace taskweave::common::middleware::httphandler
