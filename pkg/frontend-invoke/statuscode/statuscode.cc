/*
 * Turns an inner code into its HTTP status through an explicit list, so a number that merely has
 * the same form, such as 200418, yields nothing.
 */
#include "pkg/frontend-invoke/statuscode/statuscode.h"

namespace taskweave::frontend_invoke::statuscode {

std::optional<int> HTTPStatus(int innerCode) {
  switch (innerCode) {
    case kFrontendStatusOk:
    case kFrontendStatusAccepted:
    case kFrontendStatusNoContent:
    case kFrontendStatusBadRequest:
    case kFrontendStatusUnAuthorized:
    case kFrontendStatusForbidden:
    case kFrontendStatusNotFound:
    case kFrontendStatusRequestEntityTooLarge:
    case kFrontendStatusTooManyRequests:
    case kFrontendStatusInternalError:
      // Listed codes are 200000 plus the status: 200404 gives 404.
      return innerCode - 200000;
    default:
      return std::nullopt;
  }
}

}  // namespace taskweave::frontend_invoke::statuscode
