// Server bases of specialize: every method that an implementation does not override answers
// UNIMPLEMENTED with "method <Name> not implemented" (the generated bases answer with an empty
// text). Servers derive from these instead of the generated Service classes.

#pragma once

#include "specialize.grpc.pb.h"

namespace specialize {

class UnimplementedSpecializeServer : public Specialize::Service {
 public:
  ::grpc::Status InitRuntime(::grpc::ServerContext* context, const InitRequest* request,
                             InitResponse* response) override;
};

}  // namespace specialize
