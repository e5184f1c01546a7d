/*
 * Refuses the bidirectional MessageStream call at once: returning ends the stream before a message
 * is read or written.
 */
#include "pkg/common/grpc/pb/runtime_rpc_unimplemented.h"

namespace runtime_rpc {

::grpc::Status UnimplementedRuntimeRPCServer::MessageStream(
    ::grpc::ServerContext* /*context*/,
    ::grpc::ServerReaderWriter<StreamingMessage, StreamingMessage>* /*stream*/) {
  return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "method MessageStream not implemented");
}

}  // namespace runtime_rpc
