#include "pkg/frontend-invoke/grpc/services.h"

#include <grpcpp/grpcpp.h>

#include <memory>
#include <mutex>

#include "pkg/common/concurrency/elastic_executor.h"
#include "pkg/common/gofmt/forms.h"
#include "pkg/common/grpc/pb/runtime/runtime_service_unimplemented.h"
#include "pkg/common/logger/log.h"
#include "pkg/frontend-invoke/grpc/stream.h"
#include "runtime_rpc.grpc.pb.h"

namespace taskweave::frontend_invoke::grpc {

namespace {

using Reactor = ::grpc::ServerBidiReactor<StreamingMessage, StreamingMessage>;

// One MessageStream call on the callback API, with one read and at most one write in flight.
// The read completion hands each message to the stream, which handles it on that thread; the
// stream's write queue starts each write here and hears of its end from OnWriteDone. When the
// receive side ends the stream stops; the call is finished once no write is in flight and the
// reconnection (which may block) has run on an executor thread. The reactor keeps itself alive
// until OnDone and its stream until it is destroyed; the stream reaches it weakly.
class StreamReactor final : public Reactor, public AsyncStreamConn {
 public:
  explicit StreamReactor(::grpc::CallbackServerContext* ctx) : ctx_(ctx), peer_(ctx->peer()) {}

  static Reactor* Begin(::grpc::CallbackServerContext* ctx, FrontendServer& server) {
    auto r = std::make_shared<StreamReactor>(ctx);
    r->self_ = r;
    r->stream_ = server.Open(r, r->peer_);
    server.MakeCurrent(r->stream_);
    r->StartRead(&r->readBuf_);
    return r.get();
  }

  void StartWrite(const StreamingMessage& message) override {
    {
      std::lock_guard lock(opMu_);
      if (!finishCalled_) {
        writing_ = true;
        Reactor::StartWrite(&message);
        return;
      }
    }
    stream_->WriteDone(false);  // the call has been finished: nothing more is written
  }

  void Cancel() override {
    std::lock_guard lock(opMu_);
    if (!finishCalled_) ctx_->TryCancel();  // the context lives until OnDone, after Finish
  }

  void OnReadDone(bool ok) override {
    if (ok) {
      stream_->Received(readBuf_);
      readBuf_.Clear();
      StartRead(&readBuf_);
      return;
    }
    Status why = ctx_->IsCancelled() ? Fail(common::gofmt::GrpcErrorText(1, "context canceled"))
                                     : Fail(std::string(kEOF));
    std::function<void()> reconnect = stream_->ReceiveEnded(why);
    if (reconnect) {
      auto self = self_;
      auto task = [self, reconnect = std::move(reconnect)] {
        reconnect();
        self->ReceiveSideDone();
      };
      if (common::concurrency::ElasticExecutor::Default().Submit(task)) return;
    }
    ReceiveSideDone();
  }

  void OnWriteDone(bool ok) override {
    {
      std::lock_guard lock(opMu_);
      writing_ = false;
    }
    stream_->WriteDone(ok);  // may start the next write
    std::lock_guard lock(opMu_);
    MaybeFinishLocked();
  }

  void OnDone() override {
    common::logger::GetLogger().Warnf("the stream was closed: %#v", peer_);
    self_.reset();  // the last reference but the stream's weak one and writers holding it
  }

 private:
  void ReceiveSideDone() {
    std::lock_guard lock(opMu_);
    receiveEnded_ = true;
    MaybeFinishLocked();
  }
  void MaybeFinishLocked() {
    if (!receiveEnded_ || writing_ || finishCalled_) return;
    finishCalled_ = true;
    Finish(::grpc::Status::OK);
  }

  ::grpc::CallbackServerContext* ctx_;
  const std::string peer_;
  std::shared_ptr<StreamReactor> self_;
  std::shared_ptr<GrpcStream> stream_;
  StreamingMessage readBuf_;
  std::mutex opMu_;  // the flags below; held while a write is started or the call cancelled
  bool writing_ = false;
  bool receiveEnded_ = false;
  bool finishCalled_ = false;
};

// A call refused before it reaches the server.
class RefusedReactor final : public Reactor {
 public:
  explicit RefusedReactor(::grpc::Status st) { Finish(std::move(st)); }
  void OnDone() override { delete this; }
};

class RuntimeRPCService : public runtime_rpc::RuntimeRPC::CallbackService {
 public:
  RuntimeRPCService(FrontendServer& server, StreamPeerCheck check)
      : server_(server), check_(std::move(check)) {}
  Reactor* MessageStream(::grpc::CallbackServerContext* ctx) override {
    if (check_) {
      auto auth = ctx->auth_context();
      if (!check_(ctx->peer(), auth && auth->IsPeerAuthenticated()))
        return new RefusedReactor(
            {::grpc::StatusCode::PERMISSION_DENIED, "stream peer is not a registered bus"});
    }
    return StreamReactor::Begin(ctx, server_);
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
