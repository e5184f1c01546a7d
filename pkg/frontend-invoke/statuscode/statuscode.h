// The frontend's six-digit inner codes and the HTTP status each stands for.
#pragma once

#include <optional>

namespace taskweave::frontend_invoke::statuscode {

inline constexpr int kFrontendStatusOk = 200200;
inline constexpr int kFrontendStatusAccepted = 200202;
inline constexpr int kFrontendStatusNoContent = 200204;
inline constexpr int kFrontendStatusBadRequest = 200400;
inline constexpr int kFrontendStatusUnAuthorized = 200401;
inline constexpr int kFrontendStatusForbidden = 200403;
inline constexpr int kFrontendStatusNotFound = 200404;
inline constexpr int kFrontendStatusRequestEntityTooLarge = 200413;
inline constexpr int kFrontendStatusTooManyRequests = 200429;
inline constexpr int kFrontendStatusInternalError = 200500;

// The HTTP status of an inner code; none for a code outside the table (sent as 200).
std::optional<int> HTTPStatus(int innerCode);

}  // namespace taskweave::frontend_invoke::statuscode
