// The two ways of running a runtime-stream peer on gRPC, side by side in one process: a server
// and a client that bounce one callReq-sized message back and forth on each of `streams`
// MessageStreams (one message in flight per stream), driven entirely by the transport's own
// completions (no waiting caller thread):
//  - Callback: the callback API on both ends (how the bus's streams run today); gRPC picks the
//    threads that run the reactions.
//  - CompletionQueuePinned: the asynchronous API with one completion queue per end, each drained
//    by one polling thread pinned to a core of its own (the first two cores the process may use);
//    CompletionQueueOnePoller: both ends on one queue drained by one pinned thread.
// Counters per round trip (two messages, both ends together): CPU microseconds of the process,
// voluntary and involuntary context switches, and the round trips per second.
#include <benchmark/benchmark.h>
#include <grpcpp/alarm.h>
#include <grpcpp/grpcpp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/common/grpcutil/presets.h"
#include "runtime_rpc.grpc.pb.h"

namespace {

using runtime_rpc::StreamingMessage;
using Rw = ::grpc::ServerAsyncReaderWriter<StreamingMessage, StreamingMessage>;
using ClientRw = ::grpc::ClientAsyncReaderWriter<StreamingMessage, StreamingMessage>;

StreamingMessage Payload() {
  StreamingMessage m;
  m.set_messageid("bench");
  auto* call = m.mutable_callreq();
  call->set_requestid("bench-request");
  call->add_args()->set_value(std::string(64, 'x'));
  return m;
}

struct Usage {
  double cpuUs = 0, voluntary = 0, involuntary = 0;
};
Usage Now() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + t.tv_usec; };
  return {us(u.ru_utime) + us(u.ru_stime), static_cast<double>(u.ru_nvcsw),
          static_cast<double>(u.ru_nivcsw)};
}

// The n-th core (wrapping) of those the process may use; -1 when none is known.
int AllowedCore(int n) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return -1;
  std::vector<int> cores;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cores.push_back(c);
  return cores.empty() ? -1 : cores[static_cast<std::size_t>(n) % cores.size()];
}
void PinTo(std::thread& t, int core) {
  if (core < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  (void)::pthread_setaffinity_np(t.native_handle(), sizeof(set), &set);
}

// Counts round trips until the target; each stream stops at its first round trip past it, and
// Wait returns once every stream has stopped (so that the next round starts on idle streams).
struct Tally {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<long> left{0};
  std::atomic<int> stopped{0};
  int streams = 0;
  void Arm(long n, int s) {
    streams = s;
    stopped.store(0);
    left.store(n);
  }
  // True while the stream should go on.
  bool One() {
    if (left.fetch_sub(1) - 1 > 0) return true;
    if (stopped.fetch_add(1) + 1 == streams) {
      std::lock_guard lock(mu);
      cv.notify_all();
    }
    return false;
  }
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stopped.load() == streams; });
  }
  // The round trips of a round of n.
  static double Trips(long n, int s) { return static_cast<double>(n - 1 + s); }
};

void Report(benchmark::State& state, const Usage& a, const Usage& b, double trips) {
  state.counters["cpu_us"] = (b.cpuUs - a.cpuUs) / trips;
  state.counters["vcs"] = (b.voluntary - a.voluntary) / trips;
  state.counters["ivcs"] = (b.involuntary - a.involuntary) / trips;
  state.counters["trips"] = benchmark::Counter(trips, benchmark::Counter::kIsRate);
}

// A loopback server of the service with the stream's settings (and a completion queue when asked
// for), and a stub on a channel to it.
struct Loopback {
  Loopback(::grpc::Service* service, bool withQueue) {
    ::grpc::ServerBuilder b;
    taskweave::common::grpcutil::ApplyStreamServerOptions(b);
    int port = 0;
    b.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
    b.RegisterService(service);
    if (withQueue) cq = b.AddCompletionQueue();
    server = b.BuildAndStart();
    ::grpc::ChannelArguments args;
    taskweave::common::grpcutil::ApplyStreamClientArgs(args);
    stub = runtime_rpc::RuntimeRPC::NewStub(::grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(port), ::grpc::InsecureChannelCredentials(), args));
  }
  std::unique_ptr<::grpc::ServerCompletionQueue> cq;
  std::unique_ptr<::grpc::Server> server;
  std::unique_ptr<runtime_rpc::RuntimeRPC::Stub> stub;
};

// ---- callback API ----

class EchoReactor final : public ::grpc::ServerBidiReactor<StreamingMessage, StreamingMessage> {
 public:
  EchoReactor() { StartRead(&msg_); }
  void OnReadDone(bool ok) override {
    if (!ok) return Finish(::grpc::Status::OK);
    StartWrite(&msg_);
  }
  void OnWriteDone(bool ok) override {
    if (!ok) return Finish(::grpc::Status::OK);
    StartRead(&msg_);
  }
  void OnDone() override { delete this; }

 private:
  StreamingMessage msg_;
};

class CallbackEcho final : public runtime_rpc::RuntimeRPC::CallbackService {
  ::grpc::ServerBidiReactor<StreamingMessage, StreamingMessage>* MessageStream(
      ::grpc::CallbackServerContext*) override {
    return new EchoReactor();
  }
};

class BounceReactor final : public ::grpc::ClientBidiReactor<StreamingMessage, StreamingMessage> {
 public:
  BounceReactor(runtime_rpc::RuntimeRPC::Stub* stub, Tally* tally) : tally_(tally) {
    stub->async()->MessageStream(&ctx_, this);
    StartCall();
  }
  void Go() {
    out_ = Payload();
    StartWrite(&out_);
  }
  void OnWriteDone(bool ok) override {
    if (ok) StartRead(&in_);
  }
  void OnReadDone(bool ok) override {
    if (ok && tally_->One()) StartWrite(&out_);
  }
  void Stop() { StartWritesDone(); }
  void OnDone(const ::grpc::Status&) override {
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }
  void WaitDone() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
  }

 private:
  ::grpc::ClientContext ctx_;
  Tally* tally_;
  StreamingMessage out_, in_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

void BM_CallbackApi(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  CallbackEcho service;
  Loopback net(&service, false);
  auto& server = net.server;
  auto& stub = net.stub;
  constexpr long kPerStream = 2000;
  Tally tally;
  std::vector<std::unique_ptr<BounceReactor>> rs;
  for (int i = 0; i < streams; ++i)
    rs.push_back(std::make_unique<BounceReactor>(stub.get(), &tally));
  // A warm-up round on every stream.
  tally.Arm(streams, streams);
  for (auto& r : rs) r->Go();
  tally.Wait();
  double trips = 0;
  const Usage a = Now();
  for (auto _ : state) {
    tally.Arm(kPerStream * streams, streams);
    for (auto& r : rs) r->Go();
    tally.Wait();
    trips += Tally::Trips(kPerStream * streams, streams);
  }
  const Usage z = Now();
  Report(state, a, z, trips);
  for (auto& r : rs) r->Stop();
  for (auto& r : rs) r->WaitDone();
  server->Shutdown();
}
BENCHMARK(BM_CallbackApi)
    ->ArgName("streams")
    ->Arg(1)
    ->Arg(16)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---- completion queues with pinned pollers ----

// What a completion-queue tag continues.
struct Stepper {
  virtual ~Stepper() = default;
  virtual void Step(int step, bool ok) = 0;
};
// A completion-queue tag: the step of a stream it continues.
struct Tag {
  Stepper* owner;
  int step;
};

struct ServerStream final : Stepper {
  enum { kNew, kRead, kWrite, kFinish };
  explicit ServerStream(runtime_rpc::RuntimeRPC::AsyncService* s, ::grpc::ServerCompletionQueue* q)
      : service(s), cq(q), rw(&ctx) {
    service->RequestMessageStream(&ctx, &rw, cq, cq, &tags[kNew]);
  }
  void Step(int step, bool ok) override {
    switch (step) {
      case kNew:
        if (!ok) return delete this;
        new ServerStream(service, cq);
        rw.Read(&msg, &tags[kRead]);
        return;
      case kRead:
        if (!ok) return rw.Finish(::grpc::Status::OK, &tags[kFinish]);
        rw.Write(msg, &tags[kWrite]);
        return;
      case kWrite:
        if (!ok) return rw.Finish(::grpc::Status::OK, &tags[kFinish]);
        rw.Read(&msg, &tags[kRead]);
        return;
      default:
        delete this;
    }
  }
  runtime_rpc::RuntimeRPC::AsyncService* service;
  ::grpc::ServerCompletionQueue* cq;
  ::grpc::ServerContext ctx;
  Rw rw;
  StreamingMessage msg;
  Tag tags[4] = {{this, kNew}, {this, kRead}, {this, kWrite}, {this, kFinish}};
};

struct ClientStream final : Stepper {
  enum { kStart, kWrite, kRead, kWritesDone, kFinish, kGo };
  ClientStream(runtime_rpc::RuntimeRPC::Stub* stub, ::grpc::CompletionQueue* cq, Tally* t)
      : tally(t) {
    rw = stub->PrepareAsyncMessageStream(&ctx, cq);
    rw->StartCall(&tags[kStart]);
  }
  void Step(int step, bool ok) override {
    switch (step) {
      case kStart:
        started.store(ok);
        return;
      case kGo:
        rw->Write(out, &tags[kWrite]);
        return;
      case kWrite:
        if (ok) rw->Read(&in, &tags[kRead]);
        return;
      case kRead:
        if (ok && tally->One()) rw->Write(out, &tags[kWrite]);
        return;
      case kWritesDone:
        rw->Finish(&status, &tags[kFinish]);
        return;
      default:
        finished.store(true);
    }
  }
  ::grpc::ClientContext ctx;
  std::unique_ptr<ClientRw> rw;
  Tally* tally;
  StreamingMessage out = Payload(), in;
  ::grpc::Status status;
  std::atomic<bool> started{false}, finished{false};
  Tag tags[6] = {{this, kStart},      {this, kWrite},  {this, kRead},
                 {this, kWritesDone}, {this, kFinish}, {this, kGo}};
};

// Drains a queue on the calling thread: each tag continues its stream.
void Drain(::grpc::CompletionQueue* cq) {
  void* got = nullptr;
  bool ok = false;
  while (cq->Next(&got, &ok)) {
    auto* tag = static_cast<Tag*>(got);
    tag->owner->Step(tag->step, ok);
  }
}

// shared: the client's streams run on the server's queue too, drained by one thread.
void CompletionQueues(benchmark::State& state, bool shared) {
  const int streams = static_cast<int>(state.range(0));
  runtime_rpc::RuntimeRPC::AsyncService service;
  Loopback net(&service, true);
  auto& scq = net.cq;
  auto& server = net.server;
  auto& stub = net.stub;
  new ServerStream(&service, scq.get());
  std::thread serverPoller([&] { Drain(scq.get()); });
  PinTo(serverPoller, AllowedCore(1));
  ::grpc::CompletionQueue own;
  ::grpc::CompletionQueue& ccq = shared ? *scq : own;
  Tally tally;
  std::vector<std::unique_ptr<ClientStream>> cs;
  for (int i = 0; i < streams; ++i)
    cs.push_back(std::make_unique<ClientStream>(stub.get(), &ccq, &tally));
  std::thread clientPoller;
  if (!shared) {
    clientPoller = std::thread([&] { Drain(&own); });
    PinTo(clientPoller, AllowedCore(0));
  }
  for (auto& c : cs)
    while (!c->started.load()) std::this_thread::yield();
  // Work is started from the poller through an alarm, so that every operation of a stream is
  // begun on the one polling thread.
  std::vector<std::unique_ptr<::grpc::Alarm>> alarms;
  auto go = [&] {
    alarms.clear();
    for (auto& c : cs) {
      alarms.push_back(std::make_unique<::grpc::Alarm>());
      alarms.back()->Set(&ccq, gpr_now(GPR_CLOCK_MONOTONIC), &c->tags[ClientStream::kGo]);
    }
  };
  tally.Arm(streams, streams);
  go();
  tally.Wait();
  constexpr long kPerStream = 2000;
  double trips = 0;
  const Usage a = Now();
  for (auto _ : state) {
    tally.Arm(kPerStream * streams, streams);
    go();
    tally.Wait();
    trips += Tally::Trips(kPerStream * streams, streams);
  }
  const Usage z = Now();
  Report(state, a, z, trips);
  for (auto& c : cs) c->rw->WritesDone(&c->tags[ClientStream::kWritesDone]);
  for (auto& c : cs)
    while (!c->finished.load()) std::this_thread::yield();
  server->Shutdown();
  scq->Shutdown();
  own.Shutdown();
  serverPoller.join();
  if (clientPoller.joinable()) clientPoller.join();
}

void BM_CompletionQueuePinned(benchmark::State& state) { CompletionQueues(state, false); }
BENCHMARK(BM_CompletionQueuePinned)
    ->ArgName("streams")
    ->Arg(1)
    ->Arg(16)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Both ends' streams on one queue and one pinned polling thread.
void BM_CompletionQueueOnePoller(benchmark::State& state) { CompletionQueues(state, true); }
BENCHMARK(BM_CompletionQueueOnePoller)
    ->ArgName("streams")
    ->Arg(1)
    ->Arg(16)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
