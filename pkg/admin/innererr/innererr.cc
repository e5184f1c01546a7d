/*
 * Builds the JSON body and the HTTP reply for an error code and message. MarshalJSON and both
 * WriteError overloads end in Body, where masking is applied, so an Error keeps its full message
 * in memory and loses it only on output.
 */
#include "pkg/admin/innererr/innererr.h"

#include "pkg/common/jsoncodec/text.h"

namespace taskweave::admin::innererr {
namespace {

std::string Body(int code, std::string_view message) {
  if (code == kInternalError) return std::string(InternalErrorBody());
  std::string out = "{\"code\":";
  out += std::to_string(code);
  out += ",\"message\":";
  common::jsoncodec::AppendString(
      out, code <= kLastShownCode || code == kBadRequest ? message : kInternalErrorMessage);
  out += '}';
  return out;
}

}  // namespace

std::string Error::MarshalJSON() const { return Body(ErrCode, ErrMsg); }

Error FromError(const taskweave::Error& err) {
  return Error(err.CodeOr(kInternalError), err.Text());
}

Error BadRequest(const taskweave::Error& err) {
  // Matched by text, so a wrapped error is still recognised; the phrase must stay equal to the
  // JSON reader's.
  const bool typeMismatch = err.Text().find("json: cannot unmarshal ") != std::string::npos;
  return Error(typeMismatch ? kInternalError : kBadRequest, err.Text());
}

std::string_view InternalErrorBody() {
  static const std::string body =
      "{\"code\":" + std::to_string(kInternalError) + ",\"message\":\"internal system error\"}";
  return body;
}

void WriteError(common::httpserver::Response& reply, int code, std::string_view message) {
  reply.status = 500;
  reply.SetHeader("Content-Type", "application/json; charset=utf-8");
  reply.body = Body(code, message);
}

void WriteError(common::httpserver::Response& reply, const Error& err) {
  WriteError(reply, err.ErrCode, err.ErrMsg);
}

}  // namespace taskweave::admin::innererr
