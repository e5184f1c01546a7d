/*
 * Packs an HTTP status and a Kubernetes status reason into the single integer code of an Error,
 * and unpacks them again. MakeStatusError writes the code, HTTPStatus and ReasonOf read it back,
 * and the Is... predicates build on those two. ReasonText and ParseReason translate between a
 * reason and its API text through one shared table.
 */
#include "pkg/common/k8sclient/errors.h"

#include <array>

namespace taskweave::common::k8sclient {
namespace {

// Indexed by the numeric value of StatusReason, so the order here must follow the enum; a new
// reason needs its text at the matching position.
constexpr std::array<std::string_view, 15> kReasons = {"",
                                                       "NotFound",
                                                       "AlreadyExists",
                                                       "Conflict",
                                                       "Gone",
                                                       "Invalid",
                                                       "BadRequest",
                                                       "Unauthorized",
                                                       "Forbidden",
                                                       "MethodNotAllowed",
                                                       "TooManyRequests",
                                                       "Timeout",
                                                       "ServerTimeout",
                                                       "InternalError",
                                                       "ServiceUnavailable"};
// Far above the system's own codes (e.g. 230001), so the two never mix.
constexpr int kBase = 1000000000;
// Room for the reason below the status: reason values must stay under 1000 or they would spill
// into the status digits.
constexpr int kPack = 1000;

}  // namespace

std::string_view ReasonText(StatusReason reason) {
  auto i = static_cast<std::size_t>(reason);
  return i < kReasons.size() ? kReasons[i] : std::string_view();
}

StatusReason ParseReason(std::string_view text) {
  // Starts at 1 so that an empty text yields kUnknown without matching the blank entry.
  for (std::size_t i = 1; i < kReasons.size(); ++i) {
    if (kReasons[i] == text) return static_cast<StatusReason>(i);
  }
  return StatusReason::kUnknown;
}

// Coarser than the reason text: 409 gives kConflict, although the API also uses it for
// AlreadyExists, so kAlreadyExists never results from a status alone.
StatusReason ReasonForStatus(int status) {
  switch (status) {
    case 400:
      return StatusReason::kBadRequest;
    case 401:
      return StatusReason::kUnauthorized;
    case 403:
      return StatusReason::kForbidden;
    case 404:
      return StatusReason::kNotFound;
    case 405:
      return StatusReason::kMethodNotAllowed;
    case 409:
      return StatusReason::kConflict;
    case 410:
      return StatusReason::kGone;
    case 422:
      return StatusReason::kInvalid;
    case 429:
      return StatusReason::kTooManyRequests;
    case 500:
      return StatusReason::kInternalError;
    case 503:
      return StatusReason::kServiceUnavailable;
    case 504:
      return StatusReason::kTimeout;
    default:
      return StatusReason::kUnknown;
  }
}

Error MakeStatusError(int httpStatus, StatusReason reason, std::string message) {
  // Status 404 with reason value 1 (NotFound) becomes 1000404001.
  return Error(kBase + httpStatus * kPack + static_cast<int>(reason), std::move(message));
}

int HTTPStatus(const Error& err) {
  int code = err.CodeOr(0);
  // Accepts only codes holding a status from 100 to 999. 1000404001 gives 404001 / 1000 = 404,
  // while a foreign code such as 230001 gives 0.
  return code >= kBase + 100 * kPack && code < kBase + 1000 * kPack ? (code - kBase) / kPack : 0;
}

StatusReason ReasonOf(const Error& err) {
  if (HTTPStatus(err) == 0) return StatusReason::kUnknown;
  // The remainder is the reason: 404001 % 1000 = 1. Values beyond the table become kUnknown.
  int r = (err.CodeOr(0) - kBase) % kPack;
  return r < static_cast<int>(kReasons.size()) ? static_cast<StatusReason>(r)
                                               : StatusReason::kUnknown;
}

bool IsNotFound(const Error& err) { return ReasonOf(err) == StatusReason::kNotFound; }
bool IsAlreadyExists(const Error& err) { return ReasonOf(err) == StatusReason::kAlreadyExists; }
bool IsConflict(const Error& err) { return ReasonOf(err) == StatusReason::kConflict; }
bool IsGone(const Error& err) {
  // The status is checked as well because the API also sends 410 with the reason "Expired", which
  // ParseReason maps to kUnknown.
  return ReasonOf(err) == StatusReason::kGone || HTTPStatus(err) == 410;
}
bool IsInvalid(const Error& err) { return ReasonOf(err) == StatusReason::kInvalid; }

}  // namespace taskweave::common::k8sclient
