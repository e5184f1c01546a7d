/*
 * Times calls made straight to a runtime over one bidirectional gRPC stream. A call writes one
 * message and then reads until both kinds of reply have been seen. DirectRuntimeCalls does this
 * inside a benchmark loop and hands its samples to Percentiles, while DirectCaller keeps the
 * stream open between single calls. Both reuse one outgoing message and number the calls on it.
 */
#include "bench/support/latency.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "runtime_rpc.grpc.pb.h"

namespace taskweave::bench {

void Percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  // The samples are in ascending order now, so a percentile is an index: of 200 samples, p50 is
  // the one at 100 and p99 the one at 198.
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void DirectRuntimeCalls(benchmark::State& state, const std::string& address,
                        const std::string& function, const std::string& arg) {
  using Clock = std::chrono::steady_clock;
  auto channel = ::grpc::CreateChannel(address, ::grpc::InsecureChannelCredentials());
  auto stub = runtime_rpc::RuntimeRPC::NewStub(channel);
  ::grpc::ClientContext ctx;
  auto stream = stub->MessageStream(&ctx);
  runtime_rpc::StreamingMessage out, in;
  // Points into out, so what each iteration sets through it is part of the message written next.
  auto* call = out.mutable_callreq();
  call->set_function(function);
  call->set_senderid("bench");
  call->add_args()->set_value(arg);
  std::vector<double> us;
  us.reserve(1 << 16);
  std::uint64_t n = 0;
  for (auto _ : state) {
    out.set_messageid("d" + std::to_string(++n));
    call->set_requestid(out.messageid());
    const auto t0 = Clock::now();
    bool rsp = false, result = false;
    if (!stream->Write(out)) {
      state.SkipWithError("stream broke");
      break;
    }
    // The two replies may come in either order, and other messages are read past. Read returns
    // false once the stream has ended.
    while (!(rsp && result) && stream->Read(&in)) {
      rsp = rsp || in.has_callrsp();
      result = result || in.has_callresultreq();
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  stream->WritesDone();
  // Cancelling lets Finish return without waiting for the runtime to end the stream.
  ctx.TryCancel();
  (void)stream->Finish();
  Percentiles(state, us);
}

struct DirectCaller::Impl {
  std::shared_ptr<::grpc::Channel> channel;
  std::unique_ptr<runtime_rpc::RuntimeRPC::Stub> stub;
  ::grpc::ClientContext ctx;
  // Declared after ctx, stub and channel, so it is destroyed before them; the stream uses the
  // context for its whole life.
  std::unique_ptr<
      ::grpc::ClientReaderWriter<runtime_rpc::StreamingMessage, runtime_rpc::StreamingMessage>>
      stream;
  runtime_rpc::StreamingMessage out, in;
  std::uint64_t n = 0;
  double acceptUs = -1;
};

DirectCaller::DirectCaller(const std::string& address) : impl_(std::make_unique<Impl>()) {
  impl_->channel = ::grpc::CreateChannel(address, ::grpc::InsecureChannelCredentials());
  impl_->stub = runtime_rpc::RuntimeRPC::NewStub(impl_->channel);
  impl_->stream = impl_->stub->MessageStream(&impl_->ctx);
}

DirectCaller::~DirectCaller() {
  impl_->stream->WritesDone();
  impl_->ctx.TryCancel();
  (void)impl_->stream->Finish();
}

double DirectCaller::CallUs(const std::string& function, const std::string& arg) {
  using Clock = std::chrono::steady_clock;
  auto* call = impl_->out.mutable_callreq();
  call->set_function(function);
  call->set_senderid("bench");
  // The message is kept between calls, so without this the arguments of earlier calls would be
  // sent again.
  call->clear_args();
  call->add_args()->set_value(arg);
  impl_->out.set_messageid("d" + std::to_string(++impl_->n));
  call->set_requestid(impl_->out.messageid());
  const auto t0 = Clock::now();
  bool rsp = false, result = false;
  // Reset before the write, so that a call that fails early doesn't leave the previous call's time
  // for LastAcceptUs.
  impl_->acceptUs = -1;
  if (!impl_->stream->Write(impl_->out)) return -1;
  while (!(rsp && result) && impl_->stream->Read(&impl_->in)) {
    if (!rsp && impl_->in.has_callrsp()) {
      rsp = true;
      impl_->acceptUs = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    }
    result = result || impl_->in.has_callresultreq();
  }
  if (!(rsp && result)) return -1;
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

double DirectCaller::LastAcceptUs() const { return impl_->acceptUs; }

}  // namespace taskweave::bench
