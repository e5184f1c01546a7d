// Server bases of runtime_rpc: every method that an implementation does not override answers
// UNIMPLEMENTED with "method <Name> not implemented" (the generated bases answer with an empty
// text). Servers derive from these instead of the generated Service classes.

#pragma once

#include "runtime_rpc.grpc.pb.h"

namespace runtime_rpc {

class UnimplementedRuntimeRPCServer : public RuntimeRPC::Service {
 public:
  ::grpc::Status MessageStream(
      ::grpc::ServerContext* context,
      ::grpc::ServerReaderWriter<StreamingMessage, StreamingMessage>* stream) override;
};

}  // namespace runtime_rpc
