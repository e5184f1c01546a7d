/*
 * Answers InitRuntime with UNIMPLEMENTED and a text naming the method, leaving request and
 * response untouched, unless a derived server overrides it.
 */
#include "pkg/worker/runtime/rpc/pb/specialize_unimplemented.h"

namespace specialize {

::grpc::Status UnimplementedSpecializeServer::InitRuntime(::grpc::ServerContext* /*context*/,
                                                          const InitRequest* /*request*/,
                                                          InitResponse* /*response*/) {
  return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "method InitRuntime not implemented");
}

}  // namespace specialize
