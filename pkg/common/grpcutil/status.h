// How a server turns its outcome into a gRPC status: a handler that fails answers status 2
// (UNKNOWN) with the error's text; an outcome the caller must act on travels inside the response
// as `code` and `message` instead, with status OK.
#pragma once

#include <grpcpp/support/status.h>

#include "pkg/common/result/result.h"

namespace taskweave::common::grpcutil {

// Status UNKNOWN carrying the error's text unchanged.
inline ::grpc::Status ErrorStatus(const Error& err) {
  return ::grpc::Status(::grpc::StatusCode::UNKNOWN, err.Text());
}

// OK for success, else ErrorStatus of the failure.
inline ::grpc::Status ToStatus(const Status& outcome) {
  return outcome ? ::grpc::Status::OK : ErrorStatus(outcome.error());
}

}  // namespace taskweave::common::grpcutil
