/*
 * Plays the bus towards a frontend under test. A discovery request names the frontend's address;
 * the handler dials it and opens a message stream, whose reader thread records what arrives and
 * answers invokes and kills from the scripts in Options. Streams, records and counters share one
 * mutex, and its condition variable wakes the waiting calls. Sends from a test go to the newest
 * stream, while scripted answers go back on the stream that brought the request.
 */
#include "test/support/fakebus/fake_bus.h"

#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "bus_service.grpc.pb.h"
#include "runtime_rpc.grpc.pb.h"

namespace taskweave::test::support::fakebus {

namespace {

// A file that cannot be opened yields an empty string, not an error.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One MessageStream opened on the frontend.
struct BusStream {
  ::grpc::ClientContext ctx;
  // Member order matters: destruction runs backwards, so the reader is joined first, then the
  // stream and channel go, and the context, which the stream uses, goes last.
  std::shared_ptr<::grpc::Channel> channel;
  std::unique_ptr<::grpc::ClientReaderWriter<StreamingMessage, StreamingMessage>> rw;
  // gRPC allows one Write at a time on a stream, and both the reader thread's answers and the
  // test's own sends write here. Reading needs no lock, since one read may run beside one write.
  std::mutex writeMu;
  bool writesDone = false;
  // Set by our half-close or by the reader when the stream is over. Atomic because
  // DiscoverFrontend looks at it without holding writeMu.
  std::atomic<bool> ended{false};
  std::jthread reader;

  bool Write(const StreamingMessage& m) {
    std::lock_guard lock(writeMu);
    if (writesDone) return false;
    return rw->Write(m);
  }
  void WritesDone() {
    std::lock_guard lock(writeMu);
    if (writesDone) return;
    writesDone = true;
    // Set before the half-close goes out, so a discovery that the frontend sends in response finds
    // this stream ended and gets a new one.
    ended.store(true);
    rw->WritesDone();
  }
};

}  // namespace

struct FakeBus::Impl : public bus_service::BusService::Service {
  Options options;
  std::unique_ptr<::grpc::Server> server;
  int port = 0;

  // Guards the fields below. It is not held while a script runs or a message is written, so a slow
  // peer cannot block the accessors.
  mutable std::mutex mu;
  std::condition_variable cv;
  int discoveries = 0;
  std::vector<std::string> peers;
  std::vector<std::string> targets;
  // Set only by discoveries that pass the checks; failed ones appear in targets alone. It stays
  // empty without connectBack, and OpenStream then returns false.
  std::string lastTarget;
  std::vector<std::shared_ptr<BusStream>> streams;
  // A request and its reply share a message id, so the body case is part of the key. A repeated
  // key keeps the later message, and nothing is erased, so a wait also finds what arrived before
  // it began.
  std::map<std::pair<std::string, int>, StreamingMessage> received;
  // Counts repeats too, which the map above merges.
  std::map<int, int> receivedCount;
  std::vector<StreamingMessage> kills;

  ::grpc::Status QueryInstance(::grpc::ServerContext*, const bus_service::QueryInstanceRequest* req,
                               bus_service::QueryInstanceResponse* rsp) override {
    if (!options.queryInstance)
      return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "no QueryInstance script");
    InstanceAnswer a = options.queryInstance(req->instanceid());
    if (a.fail) return ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "bus failed");
    rsp->set_code(static_cast<::common::ErrorCode>(a.code));
    rsp->set_message(a.message);
    rsp->set_status(a.status);
    return ::grpc::Status::OK;
  }

  ::grpc::Status DiscoverFrontend(::grpc::ServerContext* ctx,
                                  const bus_service::DiscoverFrontendRequest* req,
                                  bus_service::DiscoverFrontendResponse*) override {
    std::string target = req->frontendip() + ":" + req->frontendport();
    bool fail;
    {
      std::lock_guard lock(mu);
      ++discoveries;
      peers.push_back(ctx->peer());
      targets.push_back(target);
      // With failDiscoveries 2, calls 1 and 2 fail and call 3 succeeds. Counting and comparing
      // under one lock gives concurrent calls distinct numbers.
      fail = discoveries <= options.failDiscoveries;
      cv.notify_all();
    }
    if (fail) return ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "bus not ready");
    if (!options.connectBack || req->frontendip().empty() || req->frontendport().empty()) {
      return ::grpc::Status::OK;
    }
    {
      // This block ends before Open is called, because Open locks mu itself and the mutex is not
      // recursive. While the newest stream still runs, a repeated discovery opens no second one
      // but does update the target.
      std::lock_guard lock(mu);
      lastTarget = target;
      if (!streams.empty() && !streams.back()->ended.load()) return ::grpc::Status::OK;
    }
    (void)Open(target);
    // The answer is OK even if the dial-back failed; a test notices that by the missing stream.
    return ::grpc::Status::OK;
  }

  std::shared_ptr<::grpc::ChannelCredentials> Credentials(::grpc::ChannelArguments& args) {
    if (!options.tls) return ::grpc::InsecureChannelCredentials();
    ::grpc::SslCredentialsOptions o;
    o.pem_root_certs = ReadAll(options.tls->caFile);
    o.pem_cert_chain = ReadAll(options.tls->certFile);
    o.pem_private_key = ReadAll(options.tls->keyFile);
    // The frontend is dialled by the address it sent, so its certificate is checked against this
    // name instead.
    args.SetSslTargetNameOverride("localhost");
    return ::grpc::SslCredentials(o);
  }

  bool Open(const std::string& target) {
    auto s = std::make_shared<BusStream>();
    ::grpc::ChannelArguments args;
    // -1 lifts gRPC's default limit of 4 MB on a received message.
    args.SetMaxReceiveMessageSize(-1);
    // Must come before the channel is made, as it may add the name override to args.
    auto creds = Credentials(args);
    s->channel = ::grpc::CreateCustomChannel(target, creds, args);
    // An unreachable target gives up after 5 s, before any stream is recorded.
    if (!s->channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(5))) {
      return false;
    }
    s->rw = runtime_rpc::RuntimeRPC::NewStub(s->channel)->MessageStream(&s->ctx);
    BusStream* raw = s.get();
    // The thread takes a raw pointer: a shared one would make the stream own a thread that owns
    // the stream. The pointer stays valid because streams keeps each entry for the life of Impl.
    s->reader = std::jthread([this, raw] { Read(raw); });
    std::lock_guard lock(mu);
    // Added only once the call and its reader are running, so a stream seen by WaitStreams can be
    // used at once.
    streams.push_back(s);
    cv.notify_all();
    return true;
  }

  void Read(BusStream* s) {
    StreamingMessage m;
    while (s->rw->Read(&m)) {
      {
        std::lock_guard lock(mu);
        // Recorded before the answer is sent, so a test that sees the answer's effect also finds
        // the request here.
        received[{m.messageid(), static_cast<int>(m.body_case())}] = m;
        ++receivedCount[static_cast<int>(m.body_case())];
        if (m.body_case() == StreamingMessage::kKillReq) kills.push_back(m);
        cv.notify_all();
      }
      // Answers run on the reader thread, so the next message of this stream is not read until the
      // script has returned and its replies are written.
      if (m.body_case() == StreamingMessage::kInvokeReq) Answer(s, m);
      if (m.body_case() == StreamingMessage::kKillReq) AnswerKill(s, m);
    }
    s->ended.store(true);
    {
      std::lock_guard lock(mu);
      cv.notify_all();
    }
    (void)s->rw->Finish();
  }

  // The acceptance reuses the request's message id, while the notification has its own and is
  // matched by request id: "m1" is accepted as "m1" and notified as "bus-notify-m1". A script must
  // not wait for a later message of the same stream, since it occupies the thread that would read
  // it.
  void Answer(BusStream* s, const StreamingMessage& req) {
    fakebus::Answer a = options.script ? options.script(req) : fakebus::Answer{};
    StreamingMessage accept;
    accept.set_messageid(req.messageid());
    if (a.answerWithKill) {
      // The call alone selects an empty killRsp as the body.
      accept.mutable_killrsp();
    } else {
      accept.mutable_invokersp()->set_code(static_cast<::common::ErrorCode>(a.acceptCode));
      accept.mutable_invokersp()->set_message(a.acceptMessage);
    }
    StreamingMessage notify;
    notify.set_messageid("bus-notify-" + req.messageid());
    notify.mutable_notifyreq()->set_requestid(req.invokereq().requestid());
    notify.mutable_notifyreq()->set_code(static_cast<::common::ErrorCode>(a.notifyCode));
    notify.mutable_notifyreq()->set_message(a.notifyMessage);
    // By default the acceptance goes first; notifyFirst swaps the two. The flags are independent,
    // so with accept false the notification is still sent alone.
    if (a.notify && a.notifyFirst) (void)s->Write(notify);
    if (a.accept) (void)s->Write(accept);
    if (a.notify && !a.notifyFirst) (void)s->Write(notify);
  }

  void AnswerKill(BusStream* s, const StreamingMessage& req) {
    fakebus::KillAnswer a = options.killScript ? options.killScript(req) : fakebus::KillAnswer{};
    if (!a.answer) return;
    StreamingMessage reply;
    reply.set_messageid(req.messageid());
    if (a.wrongType) {
      reply.mutable_invokersp()->set_code(static_cast<::common::ErrorCode>(a.code));
      reply.mutable_invokersp()->set_message(a.message);
    } else {
      reply.mutable_killrsp()->set_code(static_cast<::common::ErrorCode>(a.code));
      reply.mutable_killrsp()->set_message(a.message);
    }
    (void)s->Write(reply);
  }

  // Returns the newest stream even if it has ended. The shared pointer lets the caller write after
  // mu is released.
  std::shared_ptr<BusStream> Current() {
    std::lock_guard lock(mu);
    return streams.empty() ? nullptr : streams.back();
  }
};

Result<std::unique_ptr<FakeBus>> FakeBus::Start(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  ::grpc::ServerBuilder b;
  std::shared_ptr<::grpc::ServerCredentials> creds = ::grpc::InsecureServerCredentials();
  if (impl->options.tls) {
    ::grpc::SslServerCredentialsOptions o(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    o.pem_root_certs = ReadAll(impl->options.tls->caFile);
    o.pem_key_cert_pairs.push_back(
        {ReadAll(impl->options.tls->keyFile), ReadAll(impl->options.tls->certFile)});
    creds = ::grpc::SslServerCredentials(o);
  }
  // Port 0 lets the system choose. gRPC stores the choice through this pointer in BuildAndStart,
  // and it stays 0 if binding failed. Impl lives on the heap, so this address and the registered
  // service survive the move into FakeBus.
  b.AddListeningPort("127.0.0.1:0", creds, &impl->port);
  b.RegisterService(impl.get());
  impl->server = b.BuildAndStart();
  if (!impl->server || impl->port == 0) return Fail("fake bus: cannot listen");
  return std::unique_ptr<FakeBus>(new FakeBus(std::move(impl)));
}

FakeBus::FakeBus(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FakeBus::~FakeBus() {
  // The server first: a discovery still answered (the frontend reconnecting as its stream ends
  // here) may open one more stream, which the cancellation below must include.
  impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  // Copied so that the joins run without mu, which each reader needs once more before it ends.
  std::vector<std::shared_ptr<BusStream>> streams;
  {
    std::lock_guard lock(impl_->mu);
    streams = impl_->streams;
  }
  // Cancelling makes a blocked Read return; without it a join would wait until the frontend ended
  // the stream. All are cancelled before the first join, so they wind down together.
  for (auto& s : streams) s->ctx.TryCancel();
  for (auto& s : streams) {
    if (s->reader.joinable()) s->reader.join();
  }
}

uint16_t FakeBus::Port() const { return static_cast<uint16_t>(impl_->port); }
std::string FakeBus::Address() const { return "127.0.0.1:" + std::to_string(impl_->port); }

int FakeBus::Discoveries() const {
  std::lock_guard lock(impl_->mu);
  return impl_->discoveries;
}
std::vector<std::string> FakeBus::DiscoveryPeers() const {
  std::lock_guard lock(impl_->mu);
  return impl_->peers;
}
std::vector<std::string> FakeBus::DiscoveryTargets() const {
  std::lock_guard lock(impl_->mu);
  return impl_->targets;
}
int FakeBus::StreamsOpened() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(impl_->streams.size());
}

// Counts the streams ever opened, ended ones included: after one reconnection, wait for 2.
bool FakeBus::WaitStreams(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout,
                            [&] { return static_cast<int>(impl_->streams.size()) >= n; });
}

bool FakeBus::SendRaw(const StreamingMessage& message) {
  auto s = impl_->Current();
  return s && s->Write(message);
}

// Needs a fresh id for each call, as an earlier reply with the same id would satisfy the wait at
// once.
bool FakeBus::Heartbeat(const std::string& messageID, std::chrono::milliseconds timeout) {
  StreamingMessage hb;
  hb.set_messageid(messageID);
  hb.mutable_heartbeatreq();
  if (!SendRaw(hb)) return false;
  return WaitReceived(messageID, StreamingMessage::kHeartbeatRsp, timeout).has_value();
}

std::optional<StreamingMessage> FakeBus::WaitReceived(const std::string& messageID, int bodyCase,
                                                      std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  std::pair<std::string, int> key{messageID, bodyCase};
  if (!impl_->cv.wait_for(lock, timeout, [&] { return impl_->received.count(key) > 0; })) {
    return std::nullopt;
  }
  return impl_->received[key];
}

int FakeBus::ReceivedCount(int bodyCase) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->receivedCount.find(bodyCase);
  return it == impl_->receivedCount.end() ? 0 : it->second;
}

std::vector<StreamingMessage> FakeBus::Kills() const {
  std::lock_guard lock(impl_->mu);
  return impl_->kills;
}

// Ends only the sending side; the reader keeps recording until the frontend closes its own.
void FakeBus::CloseCurrent() {
  if (auto s = impl_->Current()) s->WritesDone();
}

// Does not check whether the current stream has ended, so two can be live; the new one then takes
// the sends.
bool FakeBus::OpenStream() {
  std::string target;
  {
    std::lock_guard lock(impl_->mu);
    target = impl_->lastTarget;
  }
  return !target.empty() && impl_->Open(target);
}

}  // namespace taskweave::test::support::fakebus
