// Errors of the API server: an Error whose code packs the HTTP status and the Status reason
// (1e9 + status * 1000 + reason), whose text is the Status message. Transport failures carry no
// code.
#pragma once

#include <string>
#include <string_view>

#include "pkg/common/result/result.h"

namespace taskweave::common::k8sclient {

enum class StatusReason {
  kUnknown = 0,
  kNotFound,
  kAlreadyExists,
  kConflict,
  kGone,
  kInvalid,
  kBadRequest,
  kUnauthorized,
  kForbidden,
  kMethodNotAllowed,
  kTooManyRequests,
  kTimeout,
  kServerTimeout,
  kInternalError,
  kServiceUnavailable,
};

// The reason's text ("NotFound"); "" for kUnknown.
std::string_view ReasonText(StatusReason reason);
StatusReason ParseReason(std::string_view text);
// The reason an answer of this HTTP status has when its body names none.
StatusReason ReasonForStatus(int status);

Error MakeStatusError(int httpStatus, StatusReason reason, std::string message);

// The HTTP status of an API error; 0 for other errors.
int HTTPStatus(const Error& err);
StatusReason ReasonOf(const Error& err);

bool IsNotFound(const Error& err);
bool IsAlreadyExists(const Error& err);
bool IsConflict(const Error& err);
bool IsGone(const Error& err);  // 410: the resourceVersion is too old
bool IsInvalid(const Error& err);

}  // namespace taskweave::common::k8sclient
