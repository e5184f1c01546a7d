/*
 * Serves one bidirectional gRPC stream method from inside the test process and replies by settings
 * that can change mid-run. Start brings up the timers, then the server; MessageStream then creates
 * a reactor for each call. A reactor's read callback records the message, copies the current
 * settings, replies at once or through a timer, and starts the next read. Two levels of locking
 * apply: the peer's mutex covers settings, the record and the counters, while each reactor's own
 * mutex covers its write queue and its ending. Tests block on one condition variable that is
 * notified as messages arrive and streams open or close.
 */
#include "test/standins/runtime/scripted_peer.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/server_callback.h>

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>

#include "pkg/common/concurrency/timer_service.h"
#include "pkg/common/grpcutil/presets.h"
#include "runtime_rpc.grpc.pb.h"

namespace taskweave::test::standins::runtime {

namespace concurrency = taskweave::common::concurrency;
using runtime_rpc::StreamingMessage;

namespace {

// The answer of a request the bus sends, or false for messages that are not requests of it.
bool MatchingAnswer(const StreamingMessage& in, StreamingMessage& out) {
  // The id is copied before the switch, so it is set even when the result is false.
  out.set_messageid(in.messageid());
  switch (in.body_case()) {
    case StreamingMessage::kCallReq:
      // The request id comes back as the message, so callers can match answers.
      out.mutable_callrsp()->set_message(in.callreq().requestid());
      return true;
    case StreamingMessage::kNotifyReq:
      // Calling the mutable accessor is enough to select this body in the oneof; the answer itself
      // stays empty.
      out.mutable_notifyrsp();
      return true;
    case StreamingMessage::kCheckpointReq:
      out.mutable_checkpointrsp();
      return true;
    case StreamingMessage::kRecoverReq:
      out.mutable_recoverrsp();
      return true;
    case StreamingMessage::kShutdownReq:
      out.mutable_shutdownrsp();
      return true;
    case StreamingMessage::kSignalReq:
      out.mutable_signalrsp();
      return true;
    default:
      return false;
  }
}

}  // namespace

// Shared state of the peer and also the gRPC service registered with the server, so it has to
// outlive that server.
struct ScriptedPeer::Impl : public runtime_rpc::RuntimeRPC::CallbackService {
  class Stream;

  // Guards the settings, record, stream list, counters and hook below. Mutable, because the const
  // queries and waits lock it too.
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  Heartbeat heartbeat = Heartbeat::kAnswer;
  Answer answer = Answer::kMatching;
  std::chrono::milliseconds delay{0};
  bool scramble = false;
  ::grpc::Status endStatus{::grpc::StatusCode::UNAVAILABLE, "peer ended the stream"};
  std::vector<StreamingMessage> received;
  std::list<std::unique_ptr<Stream>> streams;  // kept until the peer goes, so timers stay valid
  // Only grows, while open drops again in OnDone: after two streams start and one finishes, opened
  // is 2 and open is 1.
  int opened = 0;
  int open = 0;
  std::function<void()> onOpen;

  // Declared after streams, so it is destroyed before them; its callbacks hold raw Stream
  // pointers.
  concurrency::TimerService timers;
  std::unique_ptr<::grpc::Server> server;
  int port = 0;

  ::grpc::ServerBidiReactor<StreamingMessage, StreamingMessage>* MessageStream(
      ::grpc::CallbackServerContext* context) override;

  void Record(const StreamingMessage& msg) {
    {
      std::lock_guard lock(mu);
      received.push_back(msg);
    }
    changed.notify_all();
  }
};

// Reactor for one call. gRPC allows a single write in flight, so writing_ marks it and queue_
// holds the rest. finishing_ means no new work is accepted; finished_ means Finish has been
// called, which may happen only once.
class ScriptedPeer::Impl::Stream final
    : public ::grpc::ServerBidiReactor<StreamingMessage, StreamingMessage> {
 public:
  explicit Stream(Impl* peer) : peer_(peer) { StartRead(&read_); }

  // Returns true once the message is accepted, which may mean queued rather than sent. After an
  // ending has begun it returns false, so a late timer or a send to an old stream does nothing.
  bool Put(StreamingMessage msg) {
    std::lock_guard lock(mu_);
    if (finishing_) return false;
    if (writing_) {
      queue_.push_back(std::move(msg));
    } else {
      writing_ = true;
      // gRPC reads from this buffer until OnWriteDone, so the message lives in a member and is not
      // replaced before then.
      write_ = std::move(msg);
      StartWrite(&write_);
    }
    return true;
  }

  // The first ending wins and later statuses are ignored. Queued messages are dropped; a write in
  // flight is allowed to complete, and OnWriteDone then calls Finish with the stored status.
  void End(::grpc::Status status) {
    std::lock_guard lock(mu_);
    if (finishing_) return;
    finishing_ = true;
    queue_.clear();
    if (writing_) {
      finishStatus_ = std::move(status);  // after the write in flight
    } else {
      finished_ = true;
      Finish(std::move(status));
    }
  }

  void OnReadDone(bool ok) override {
    // A failed read means the client will send nothing more or the call is over. If an ending is
    // already under way, this End has no effect.
    if (!ok) {
      End(::grpc::Status::OK);
      return;
    }
    StreamingMessage in = std::move(read_);
    read_.Clear();
    // Recorded before any reply, so a test that has seen the answer will also find its request in
    // the record.
    peer_->Record(in);
    Heartbeat hb;
    Answer answer;
    std::chrono::milliseconds delay;
    bool scramble;
    ::grpc::Status endStatus;
    {
      // Copies all settings under one lock, so a message is handled with one consistent set; a
      // change applies from the next message on.
      std::lock_guard lock(peer_->mu);
      hb = peer_->heartbeat;
      answer = peer_->answer;
      delay = peer_->delay;
      scramble = peer_->scramble;
      endStatus = peer_->endStatus;
    }
    if (in.has_heartbeatreq()) {
      if (hb == Heartbeat::kAnswer) {
        StreamingMessage out;
        out.set_messageid(in.messageid());
        out.mutable_heartbeatrsp();
        (void)Put(std::move(out));
      } else if (hb == Heartbeat::kEndStream) {
        End(endStatus);
        return;
      }
    } else {
      StreamingMessage out;
      if (MatchingAnswer(in, out) && answer != Answer::kNone) {
        if (answer == Answer::kWrongKind) {  // an answer, but of another kind
          // Clear also wipes the message id, so it has to be set again for the caller to match the
          // answer.
          out.Clear();
          out.set_messageid(in.messageid());
          if (in.has_callreq()) {
            out.mutable_notifyrsp();
          } else {
            out.mutable_callrsp();
          }
        }
        // Answers leave in a scrambled order: each waits up to the delay, by its message id.
        if (scramble) {
          // With a 30 ms delay, remainders 0, 1, 2 and 3 give 0, 10, 20 and 30 ms. Multiplying
          // first keeps the full delay reachable: 10 ms with remainder 3 gives 10, where dividing
          // first would give 9.
          delay = delay * static_cast<int>(std::hash<std::string>{}(in.messageid()) % 4) / 3;
        }
        if (delay.count() > 0) {
          // Held by shared pointer so the callback, whose captures are const, can still move the
          // message out.
          auto shared = std::make_shared<StreamingMessage>(std::move(out));
          (void)peer_->timers.After(delay, [this, shared] { (void)Put(std::move(*shared)); });
        } else {
          (void)Put(std::move(out));
        }
      }
    }
    // Reading resumes without waiting for a delayed answer, so several can be pending at once. The
    // check under the lock prevents a new read after an ending has begun.
    std::lock_guard lock(mu_);
    if (!finishing_) StartRead(&read_);
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard lock(mu_);
    if (ok && !queue_.empty() && !finishing_) {
      write_ = std::move(queue_.front());
      queue_.pop_front();
      StartWrite(&write_);
      return;
    }
    writing_ = false;
    if (finishing_ && !finished_) {
      finished_ = true;
      Finish(finishStatus_);
    } else if (!ok && !finishing_) {
      finishing_ = true;
      finished_ = true;
      Finish(::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "write failed"));
    }
  }

  void OnDone() override {
    {
      std::lock_guard lock(peer_->mu);
      --peer_->open;
    }
    peer_->changed.notify_all();
  }

 private:
  Impl* const peer_;
  StreamingMessage read_;
  std::mutex mu_;
  std::deque<StreamingMessage> queue_;
  StreamingMessage write_;
  bool writing_ = false;
  bool finishing_ = false;
  bool finished_ = false;
  ::grpc::Status finishStatus_;
};

::grpc::ServerBidiReactor<StreamingMessage, StreamingMessage>* ScriptedPeer::Impl::MessageStream(
    ::grpc::CallbackServerContext*) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu);
    hook = onOpen;
  }
  // Called without the mutex, so the hook may use the peer's setters. The stream is counted only
  // after the hook returns, so WaitStreams does not see it earlier.
  if (hook) hook();
  auto stream = std::make_unique<Stream>(this);
  Stream* raw = stream.get();
  {
    std::lock_guard lock(mu);
    streams.push_back(std::move(stream));
    ++opened;
    ++open;
  }
  changed.notify_all();
  return raw;
}

Result<std::unique_ptr<ScriptedPeer>> ScriptedPeer::Start() { return Start(Options{}); }

Result<std::unique_ptr<ScriptedPeer>> ScriptedPeer::Start(Options options) {
  std::unique_ptr<ScriptedPeer> peer(new ScriptedPeer());
  peer->impl_ = std::make_shared<Impl>();
  Impl& impl = *peer->impl_;
  // Started before the server, since a stream may schedule a delayed answer as soon as the port is
  // open.
  impl.timers.Start();
  ::grpc::ServerBuilder builder;
  taskweave::common::grpcutil::ApplyStreamServerOptions(builder);
  auto creds = options.credentials ? options.credentials : ::grpc::InsecureServerCredentials();
  // BuildAndStart writes the bound port into impl.port, which is how a requested port of 0 becomes
  // the real one; it stays 0 if binding fails.
  builder.AddListeningPort("127.0.0.1:" + std::to_string(options.port), creds, &impl.port);
  builder.RegisterService(&impl);
  impl.server = builder.BuildAndStart();
  if (!impl.server || impl.port == 0) return Fail("scripted peer: cannot listen on 127.0.0.1");
  return peer;
}

ScriptedPeer::~ScriptedPeer() { Shutdown(); }

void ScriptedPeer::Shutdown() {
  // Makes a repeated call harmless, such as the destructor running after an explicit Shutdown.
  if (!impl_ || !impl_->server) return;
  EndStreams(static_cast<int>(::grpc::StatusCode::UNAVAILABLE), "peer shutting down");
  // Streams were ended first so calls can complete by themselves; those still running after five
  // seconds are cancelled.
  impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  impl_->server->Wait();
  impl_->timers.Stop();
  impl_->server.reset();
}

std::string ScriptedPeer::Port() const { return std::to_string(impl_->port); }

void ScriptedPeer::SetHeartbeat(Heartbeat mode) {
  std::lock_guard lock(impl_->mu);
  impl_->heartbeat = mode;
}
void ScriptedPeer::SetAnswer(Answer mode) {
  std::lock_guard lock(impl_->mu);
  impl_->answer = mode;
}
void ScriptedPeer::SetAnswerDelay(std::chrono::milliseconds delay, bool scramble) {
  std::lock_guard lock(impl_->mu);
  impl_->delay = delay;
  impl_->scramble = scramble;
}
void ScriptedPeer::SetEndStatus(int code, std::string message) {
  std::lock_guard lock(impl_->mu);
  impl_->endStatus = ::grpc::Status(static_cast<::grpc::StatusCode>(code), std::move(message));
}

void ScriptedPeer::OnStreamOpen(std::function<void()> hook) {
  std::lock_guard lock(impl_->mu);
  impl_->onOpen = std::move(hook);
}

int ScriptedPeer::OpenStreams() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open;
}

bool ScriptedPeer::WaitStreams(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // Tests opened, not open, so streams that have already ended count, as do those started before
  // the wait.
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->opened >= n; });
}

int ScriptedPeer::SendToAll(const StreamingMessage& msg) {
  std::vector<Impl::Stream*> streams;
  {
    std::lock_guard lock(impl_->mu);
    // Pointers are copied under the lock and used after it is released. They stay valid because
    // finished streams remain in the list; their Put returns false, so they are not counted.
    for (auto& s : impl_->streams) streams.push_back(s.get());
  }
  int n = 0;
  for (auto* s : streams) n += s->Put(msg) ? 1 : 0;
  return n;
}

void ScriptedPeer::EndStreams(int code, const std::string& message) {
  std::vector<Impl::Stream*> streams;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& s : impl_->streams) streams.push_back(s.get());
  }
  for (auto* s : streams) s->End(::grpc::Status(static_cast<::grpc::StatusCode>(code), message));
}

std::vector<StreamingMessage> ScriptedPeer::Received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

int ScriptedPeer::Count(int bodyCase) const {
  std::lock_guard lock(impl_->mu);
  int n = 0;
  for (const auto& m : impl_->received) n += static_cast<int>(m.body_case()) == bodyCase;
  return n;
}

bool ScriptedPeer::WaitCount(int bodyCase, int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // Counts inline because Count would lock the same non-recursive mutex again. On timeout the
  // result is the condition's final value.
  return impl_->changed.wait_for(lock, timeout, [&] {
    int c = 0;
    for (const auto& m : impl_->received) c += static_cast<int>(m.body_case()) == bodyCase;
    return c >= n;
  });
}

}  // namespace taskweave::test::standins::runtime
