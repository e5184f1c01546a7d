// A frontend's end of the bus stream for benchmarks: a gRPC server the bus dials back after a
// DiscoverFrontend; Invoke sends one invokeReq and waits for its invokeRsp and its notifyReq.
// One invocation at a time per peer. StreamPeer is the stream server under it, for peers that
// send other requests.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/common/grpc/pb/runtime_rpc_unimplemented.h"
#include "pkg/common/grpcutil/presets.h"
#include "runtime_rpc.grpc.pb.h"

namespace taskweave::test::support::frontendpeer {

using runtime_rpc::StreamingMessage;

// A runtime-stream server that the bus dials: it answers heartbeats and acknowledges notices,
// and hands every other message, and each notice after its acknowledgement, to OnMessage with
// mu_ held. Derived classes send with stream_ under mu_ and wait on cv_.
class StreamPeer : public runtime_rpc::UnimplementedRuntimeRPCServer {
 public:
  explicit StreamPeer(const std::string& ip) {
    ::grpc::ServerBuilder b;
    common::grpcutil::ApplyStreamServerOptions(b);
    b.AddListeningPort(ip + ":0", ::grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(this);
    server_ = b.BuildAndStart();
  }
  ~StreamPeer() override {
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  }
  std::string Port() const { return std::to_string(port_); }
  bool WaitStream() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return stream_ != nullptr; });
  }

  ::grpc::Status MessageStream(
      ::grpc::ServerContext*,
      ::grpc::ServerReaderWriter<StreamingMessage, StreamingMessage>* stream) override {
    {
      std::lock_guard lock(mu_);
      stream_ = stream;
    }
    cv_.notify_all();
    StreamingMessage in;
    while (stream->Read(&in)) {
      std::unique_lock lock(mu_);
      if (in.has_heartbeatreq()) {
        StreamingMessage out;
        out.set_messageid(in.messageid());
        out.mutable_heartbeatrsp();
        stream->Write(out);
        continue;
      }
      if (in.has_notifyreq()) {
        StreamingMessage out;
        out.set_messageid(in.messageid());
        out.mutable_notifyrsp();
        stream->Write(out);
      }
      OnMessage(in);
      cv_.notify_all();
    }
    std::lock_guard lock(mu_);
    stream_ = nullptr;
    return ::grpc::Status::OK;
  }

 protected:
  virtual void OnMessage(const StreamingMessage& in) = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  ::grpc::ServerReaderWriter<StreamingMessage, StreamingMessage>* stream_ = nullptr;

 private:
  int port_ = 0;
  std::unique_ptr<::grpc::Server> server_;
};

// The frontend side of a bus stream: the bus dials it; Invoke sends one invokeReq and waits
// for its invokeRsp and the notifyReq of its request.
class FrontendPeer final : public StreamPeer {
 public:
  explicit FrontendPeer(const std::string& ip) : StreamPeer(ip), ip_(ip) {}
  ~FrontendPeer() override = default;
  const std::string& IP() const { return ip_; }

  bool Invoke(const std::string& callee, std::uint64_t n) { return Invoke(callee, n, "fn"); }

  // The same for `function`, with the times from the write to the invokeRsp and to the
  // notifyReq in microseconds (each negative when it did not come).
  struct Times {
    double acceptUs = -1;
    double notifyUs = -1;
  };
  bool InvokeTimed(const std::string& callee, std::uint64_t n, const std::string& function,
                   Times& times) {
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = Invoke(callee, n, function);
    std::lock_guard lock(mu_);
    auto us = [&](std::chrono::steady_clock::time_point t) {
      return std::chrono::duration<double, std::micro>(t - t0).count();
    };
    times.acceptUs = gotRsp_ ? us(rspAt_) : -1;
    times.notifyUs = gotNotify_ ? us(notifyAt_) : -1;
    return ok;
  }

 private:
  bool Invoke(const std::string& callee, std::uint64_t n, const std::string& function) {
    StreamingMessage m;
    const std::string id = std::to_string(n);
    m.set_messageid("m" + id);
    auto* inv = m.mutable_invokereq();
    inv->set_function(function);
    inv->set_instanceid(callee);
    inv->set_requestid(ip_ + "-" + id);
    inv->add_args()->set_value(std::string(64, 'x'));
    std::unique_lock lock(mu_);
    gotRsp_ = gotNotify_ = false;
    want_ = inv->requestid();
    if (!stream_ || !stream_->Write(m)) return false;
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return gotRsp_ && gotNotify_; });
  }

  void OnMessage(const StreamingMessage& in) override {
    if (in.has_invokersp() && !gotRsp_) {
      gotRsp_ = true;
      rspAt_ = std::chrono::steady_clock::now();
    }
    if (in.has_notifyreq() && in.notifyreq().requestid() == want_ && !gotNotify_) {
      gotNotify_ = true;
      notifyAt_ = std::chrono::steady_clock::now();
    }
  }

  std::string ip_;
  bool gotRsp_ = false;
  bool gotNotify_ = false;
  std::string want_;
  std::chrono::steady_clock::time_point rspAt_, notifyAt_;
};

}  // namespace taskweave::test::support::frontendpeer
