/*
 * Bridges gRPC's synchronous bidirectional calls to the frontend's stream code. Each admitted
 * MessageStream call is wrapped as a StreamConn and handed to the FrontendServer, which reads on
 * the handler thread and blocks there. The wrapper's raw pointers belong to the call, so the
 * handler must not return while the stream can still use them.
 */
#include "pkg/frontend-invoke/grpc/services.h"

#include <grpcpp/grpcpp.h>

#include "pkg/common/gofmt/forms.h"
#include "pkg/common/grpc/pb/runtime/runtime_service_unimplemented.h"
#include "pkg/common/grpc/pb/runtime_rpc_unimplemented.h"
#include "pkg/frontend-invoke/grpc/stream.h"

namespace taskweave::frontend_invoke::grpc {

namespace {

using Rw = ::grpc::ServerReaderWriter<StreamingMessage, StreamingMessage>;

// The server side of one call on the synchronous API: the handler thread reads, the stream's
// send task writes (gRPC allows one reader and one writer at a time).
class ServerConn : public StreamConn {
 public:
  ServerConn(::grpc::ServerContext* ctx, Rw* rw) : ctx_(ctx), rw_(rw) {}
  Status Recv(StreamingMessage& out) override {
    if (rw_->Read(&out)) return Ok();
    // ReceiveLoop tells endings apart by this text: kEOF is logged as a normal close, other text
    // as an error unless the owner closed the stream.
    if (ctx_->IsCancelled()) return Fail(common::gofmt::GrpcErrorText(1, "context canceled"));
    return Fail(std::string(kEOF));
  }
  Status Send(const StreamingMessage& message) override {
    if (rw_->Write(message)) return Ok();
    return Fail(std::string(kEOF));
  }
  // Makes a blocked Read return false, which lets the reading thread leave its loop.
  void Cancel() override { ctx_->TryCancel(); }

 private:
  ::grpc::ServerContext* ctx_;
  Rw* rw_;
};

class RuntimeRPCService : public runtime_rpc::UnimplementedRuntimeRPCServer {
 public:
  RuntimeRPCService(FrontendServer& server, StreamPeerCheck check)
      : server_(server), check_(std::move(check)) {}
  ::grpc::Status MessageStream(::grpc::ServerContext* ctx, Rw* rw) override {
    // Checked before ServeStream, since a new stream replaces the current one. An empty check
    // admits every peer; a missing auth context counts as unauthenticated.
    if (check_) {
      auto auth = ctx->auth_context();
      if (!check_(ctx->peer(), auth && auth->IsPeerAuthenticated()))
        return {::grpc::StatusCode::PERMISSION_DENIED, "stream peer is not a registered bus"};
    }
    // Returns after the stream is replaced or closed and its writer joined; EOF alone does not end
    // the wait.
    server_.ServeStream(std::make_shared<ServerConn>(ctx, rw), ctx->peer());
    return ::grpc::Status::OK;
  }

 private:
  FrontendServer& server_;
  StreamPeerCheck check_;
};

}  // namespace

std::vector<std::unique_ptr<::grpc::Service>> NewServices(FrontendServer& server,
                                                          StreamPeerCheck check) {
  std::vector<std::unique_ptr<::grpc::Service>> out;
  out.push_back(std::make_unique<runtime_service::UnimplementedRuntimeServiceServer>());
  out.push_back(std::make_unique<RuntimeRPCService>(server, std::move(check)));
  return out;
}

}  // namespace taskweave::frontend_invoke::grpc
