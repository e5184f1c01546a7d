// The admin service's error: a code and a message, its JSON body with the masking rule (codes
// above 10000 show "internal system error", 130500 is one fixed text), and the error reply
// that every layer and handler sends. Values are immutable; safe everywhere.
#pragma once

#include <string>
#include <string_view>

#include "pkg/common/httpserver/http.h"
#include "pkg/common/result/result.h"

namespace taskweave::admin::innererr {

inline constexpr int kRequestLimitToday = 4131;
inline constexpr int kTenantConcurrency = 4132;
inline constexpr int kSystemConcurrency = 4133;
inline constexpr int kPermissionDeny = 4135;
inline constexpr int kInstantaneousLimit = 4136;
inline constexpr int kEventJSONFormat = 4046;
inline constexpr int kBadRequest = 130400;
inline constexpr int kInternalError = 130500;

inline constexpr std::string_view kInternalErrorMessage = "internal system error";
// Codes up to this one show their message; higher ones are masked.
inline constexpr int kLastShownCode = 10000;

class Error {
 public:
  Error(int code, std::string message) : ErrCode(code), ErrMsg(std::move(message)) {}
  int Code() const { return ErrCode; }
  // The message (the error's text; a C++ class cannot have a member named after itself).
  const std::string& Message() const { return ErrMsg; }
  // The JSON body as the caller sees it (the masking rule applied).
  std::string MarshalJSON() const;
  // As an error value of the code base, code and message kept.
  taskweave::Error AsError() const { return taskweave::Error(ErrCode, ErrMsg); }

  int ErrCode;
  std::string ErrMsg;
};

// The admin error of an error value: its code (130500 when it has none) and its text.
Error FromError(const taskweave::Error& err);

// An input that could not be bound or checked: 130500 when the error is (or wraps) a JSON
// value of the wrong type for its field, otherwise 130400; the message is the error's text.
Error BadRequest(const taskweave::Error& err);

// The fixed bytes of the 130500 body (built once).
std::string_view InternalErrorBody();

// Fills the reply: HTTP 500, "application/json; charset=utf-8", the error's body.
void WriteError(common::httpserver::Response& reply, const Error& err);
void WriteError(common::httpserver::Response& reply, int code, std::string_view message);

}  // namespace taskweave::admin::innererr
