#include "pkg/functionbus/bus/grpc/client/runtime_stream.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/client_callback.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <optional>
#include <vector>

#include "pkg/common/concurrency/elastic_executor.h"
#include "pkg/common/concurrency/timer_service.h"
#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/grpcutil/library_ordered.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/utils/utils.h"
#include "pkg/functionbus/bus/grpc/client/connection.h"
#include "pkg/functionbus/common/error_code.h"
#include "runtime_rpc.grpc.pb.h"

namespace taskweave::functionbus::bus::grpc::client {

namespace concurrency = taskweave::common::concurrency;
namespace gofmt = taskweave::common::gofmt;
namespace logger = taskweave::common::logger;
namespace rs = ::runtime_service;
using Clock = std::chrono::steady_clock;

namespace {

// One request waiting for its answer, with the message id it waits under (the table of
// waiting requests is keyed by views of it). The first completion wins; later ones are dropped
// and never wait, so a completion may run under a lock or inside a reactor callback.
class Pending {
 public:
  explicit Pending(std::string id) : id_(std::move(id)) {}
  virtual ~Pending() = default;
  const std::string& Id() const { return id_; }
  void Complete(Result<StreamingMessage> outcome) {
    if (done_.exchange(true, std::memory_order_acq_rel)) return;
    Deliver(std::move(outcome));
  }

 protected:
  virtual void Deliver(Result<StreamingMessage> outcome) = 0;

 private:
  const std::string id_;
  std::atomic<bool> done_{false};
};

// The one-slot answer of a caller that waits.
class WaitingPending final : public Pending {
 public:
  using Pending::Pending;
  std::optional<Result<StreamingMessage>> WaitUntil(Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, deadline, [&] { return value_.has_value(); })) return std::nullopt;
    return std::move(value_);
  }

 private:
  void Deliver(Result<StreamingMessage> outcome) override {
    {
      std::lock_guard lock(mu_);
      value_.emplace(std::move(outcome));
    }
    cv_.notify_one();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Result<StreamingMessage>> value_;
};

// An answer handed to a function (heartbeats): its wait is a timer, not a thread.
class CallbackPending final : public Pending {
 public:
  CallbackPending(std::string id, std::function<void(Result<StreamingMessage>)> fn)
      : Pending(std::move(id)), fn_(std::move(fn)) {}
  void Arm(concurrency::Timer timer) {
    std::lock_guard lock(mu_);
    if (finished_) {
      (void)timer.Stop();
      return;
    }
    timer_ = std::move(timer);
  }

 private:
  void Deliver(Result<StreamingMessage> outcome) override {
    concurrency::Timer timer;
    {
      std::lock_guard lock(mu_);
      finished_ = true;
      timer = std::move(timer_);
    }
    (void)timer.Stop();
    fn_(std::move(outcome));
  }
  std::function<void(Result<StreamingMessage>)> fn_;
  std::mutex mu_;
  bool finished_ = false;
  concurrency::Timer timer_;
};

Error ClientClose() { return Error("client close"); }
Error RecvTimeout() { return StatusError(4, "recv timeout"); }

bool IsAnswer(StreamingMessage::BodyCase c) {
  switch (c) {
    case StreamingMessage::kCallRsp:
    case StreamingMessage::kNotifyRsp:
    case StreamingMessage::kCheckpointRsp:
    case StreamingMessage::kRecoverRsp:
    case StreamingMessage::kShutdownRsp:
    case StreamingMessage::kSignalRsp:
    case StreamingMessage::kHeartbeatRsp:
      return true;
    default:
      return false;
  }
}

bool IsRequest(StreamingMessage::BodyCase c) {
  switch (c) {
    case StreamingMessage::kCreateReq:
    case StreamingMessage::kInvokeReq:
    case StreamingMessage::kExitReq:
    case StreamingMessage::kSaveReq:
    case StreamingMessage::kLoadReq:
    case StreamingMessage::kKillReq:
    case StreamingMessage::kCallResultReq:
      return true;
    default:
      return false;
  }
}

double Seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// A message on its way to the write: a plain one, or one that its own arena carries.
class RuntimeStreamRPC::Outgoing {
 public:
  Outgoing() = default;
  Outgoing(StreamingMessage&& plain) : plain_(std::move(plain)) {}  // NOLINT: implicit by design
  Outgoing(ArenaMessage&& arena) : arena_(std::move(arena)) {}      // NOLINT: implicit by design
  StreamingMessage& Get() { return arena_ ? arena_.Get() : plain_; }
  const StreamingMessage& Get() const { return arena_ ? arena_.Get() : plain_; }

 private:
  StreamingMessage plain_;
  ArenaMessage arena_;
};

// Calls of the streams and tasks handed to the executor that are still running; the
// destructor of RuntimeStreamRPC waits for them.
struct RuntimeStreamRPC::Live {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  void Add() {
    std::lock_guard lock(mu);
    ++n;
  }
  void Done() {
    std::lock_guard lock(mu);
    if (--n == 0) cv.notify_all();
  }
  void WaitZero() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return n == 0; });
  }
};

class RuntimeStreamRPC::streamClient final
    : public ::grpc::ClientBidiReactor<StreamingMessage, StreamingMessage>,
      public std::enable_shared_from_this<streamClient> {
 public:
  streamClient(RuntimeStreamRPC* rpc, ClientConn conn, std::string runtimeID,
               std::string instanceID, std::string tenant)
      : rpc_(rpc),
        live_(rpc->live_),
        conn_(std::move(conn)),
        stub_(::runtime_rpc::RuntimeRPC::NewStub(conn_)),
        runtimeID_(std::move(runtimeID)),
        instanceID_(std::move(instanceID)),
        tenant_(std::move(tenant)),
        isDriver_(instanceID_.find("driver") != std::string::npos &&
                  runtimeID_.find("driver") != std::string::npos),
        capacity_(rpc->settings_.sendQueueSize),
        hbWait_(rpc->settings_.heartbeatWait) {
    callbacks_.reserve(300);
  }

  const ClientConn& conn() const { return conn_; }

  // Opens the stream and starts the receive side and the heartbeat.
  void Start() {
    auto& log = logger::GetLogger();
    self_ = shared_from_this();
    live_->Add();
    receiveFlag_.store(true, std::memory_order_release);
    stub_->async()->MessageStream(&context_, this);
    AddHold();  // released when the stream is done with: OnDone waits for it
    log.Infof("Start ins(%s) runtime(%s) stream send", instanceID_, runtimeID_);
    log.Infof("Start to receive stream from ins(%s) runtime(%s)", instanceID_, runtimeID_);
    StartRead(&readBuf_);
    StartCall();
    StartHeartbeat();
  }

  // Queues a message. A caller that may wait does so while the queue is full; a completion
  // (an answer, an asynchronous call) never waits: its message goes in past the capacity, so
  // that no reactor or timer thread is held by another stream's backlog (their number is
  // bounded by the calls in flight). Fails at once once the client is closed ("client close")
  // or the stream has ended (the end-of-stream marker).
  enum class Space { kWait, kNoWait };
  Status Put(Outgoing msg, Space space = Space::kWait) {
    std::unique_lock lock(mu_);
    if (space == Space::kWait) {
      notFull_.wait(lock, [&] { return closed_ || ended_ || queue_.size() < capacity_; });
    }
    if (closed_) return Fail(ClientClose());
    if (ended_) return Fail(EndOfStream());
    if (writing_) {
      queue_.push_back(std::move(msg));
      return Ok();
    }
    writing_ = true;
    writeBuf_ = std::move(msg);                // the writer's own until its OnWriteDone
    StreamingMessage* out = &writeBuf_.Get();  // read under the lock, as the next writer sets it
    // Started after the lock, so that a write that goes out on this thread holds no other
    // sender; a hold of its own keeps the call alive until it is started.
    AddHold();
    lock.unlock();
    Write(out);
    RemoveHold();
    return Ok();
  }

  // streamSend and waitResponse.
  Result<StreamingMessage> Send(StreamingMessage msg, std::chrono::nanoseconds wait) {
    auto pending = std::make_shared<WaitingPending>(msg.messageid());
    Register(pending);
    if (Status put = Put(std::move(msg)); !put) {
      Forget(pending->Id());
      pending->Complete(Fail(put.error()));
    }
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(wait);
    auto answer = pending->WaitUntil(deadline);
    if (!answer) {
      logger::GetLogger().Warnf("recv timeout after %v", Seconds(wait));
      return Fail(RecvTimeout());
    }
    return std::move(*answer);
  }

  // The same without a waiting thread: `done` runs on the answer's read completion, on the
  // send failure, or on the timer after `wait`.
  void SendAsync(Outgoing msg, std::chrono::nanoseconds wait,
                 std::function<void(Result<StreamingMessage>)> done) {
    auto pending = std::make_shared<CallbackPending>(msg.Get().messageid(), std::move(done));
    Register(pending);
    if (Status put = Put(std::move(msg), Space::kNoWait); !put) {
      Forget(pending->Id());
      pending->Complete(Fail(put.error()));
      return;
    }
    std::weak_ptr<streamClient> weak = weak_from_this();
    pending->Arm(rpc_->ctx_.Timers().After(wait, [weak, pending, wait] {
      if (auto self = weak.lock()) self->Forget(pending->Id());
      logger::GetLogger().Warnf("recv timeout after %v", Seconds(wait));
      pending->Complete(Fail(RecvTimeout()));
    }));
  }

  // close: stop receiving, end the heartbeat, end the call, then answer every waiting request
  // with "client close". The client counts as closed before the call is cancelled, so that the
  // failures the cancellation brings (a write in flight, the unsent queue) report the close too.
  void close() {
    receiveFlag_.store(false, std::memory_order_release);
    StopHeartbeat();
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    context_.TryCancel();
    std::deque<Outgoing> unsent;
    {
      std::lock_guard lock(mu_);
      unsent.swap(queue_);
      ReleaseHoldLocked();
    }
    notFull_.notify_all();
    // Completed after the lock: a completion may call into this stream again.
    std::vector<std::shared_ptr<Pending>> waiting;
    {
      std::shared_lock lock(cbMu_);
      waiting.reserve(callbacks_.size());
      for (auto& [id, pending] : callbacks_) waiting.push_back(pending);
    }
    for (auto& pending : waiting) pending->Complete(Fail(ClientClose()));
  }

  // Waits until every queued message has been written, the stream ended or the deadline passed.
  void WaitWritten(Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    notFull_.wait_until(lock, deadline,
                        [&] { return closed_ || ended_ || (!writing_ && queue_.empty()); });
  }

  std::size_t PendingCount() const {
    std::shared_lock lock(cbMu_);
    return callbacks_.size();
  }

  // Reactions: short, never blocking.
  void OnWriteDone(bool ok) override {
    std::string failedID;
    std::vector<std::string> unsentIDs;
    bool closed = false;
    StreamingMessage* next = nullptr;
    bool more = false;
    {
      std::lock_guard lock(mu_);
      closed = closed_;
      if (!ok) {
        failedID = writeBuf_.Get().messageid();
        ended_ = true;
      }
      if (ok && !ended_ && !closed_ && !queue_.empty()) {
        writeBuf_ = std::move(queue_.front());
        queue_.pop_front();
        next = &writeBuf_.Get();
        // A message with others queued behind it is held by the transport until the last of
        // them goes out with it: one system call for the run. Its completion comes at once, so
        // the next write starts here; only a close or the stream's end takes the queue first,
        // and either ends the call, which drops what is held.
        more = !queue_.empty();
      } else {
        writing_ = false;
        for (auto& m : queue_) unsentIDs.push_back(m.Get().messageid());
        queue_.clear();
      }
    }
    // After the lock (the call lives until this reaction returns): senders queue meanwhile.
    if (next != nullptr) Write(next, more);
    notFull_.notify_all();
    const Error why = closed ? ClientClose() : EndOfStream();
    if (!ok) {
      logger::GetLogger().Errorf("Sending req(%s) to ins(%s) runtime(%s) failed! err:%s", failedID,
                                 instanceID_, runtimeID_, why);
      FailRequest(failedID, why);
    }
    for (const auto& id : unsentIDs) FailRequest(id, why);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      // The receive side has ended; writes fail from now on, and the call finishes.
      EndStream();
      return;
    }
    StreamingMessage msg = std::move(readBuf_);
    readBuf_.Clear();
    Handle(std::move(msg));
    if (receiveFlag_.load(std::memory_order_acquire)) {
      StartRead(&readBuf_);
    } else {
      logger::GetLogger().Infof("ins(%s) runtime(%s) stream has been closed", instanceID_,
                                runtimeID_);
      EndStream();
    }
  }

  void OnDone(const ::grpc::Status& status) override {
    auto& log = logger::GetLogger();
    const bool receiving = receiveFlag_.load(std::memory_order_acquire);
    if (status.ok() || !receiving) {
      log.Infof("ins(%s) runtime(%s) stream has been closed", instanceID_, runtimeID_);
    } else {
      log.Warnf("ins(%s) runtime(%s) stream ended: %s", instanceID_, runtimeID_,
                StatusError(status.error_code(), status.error_message()));
    }
    if (isDriver_ && receiving && status.error_code() == ::grpc::StatusCode::UNAVAILABLE) {
      RuntimeStreamRPC* rpc = rpc_;
      std::string id = instanceID_;
      Submit([rpc, id] { rpc->closeDriver(id); });
    }
    // The peer ended the stream (its process died, or it closed): it is lost now. Without this
    // the heartbeats would only find out after their threshold of failed ticks.
    if (receiving && TakeLoss()) {
      Submit([self = shared_from_this()] { self->Lost(); });
    } else if (receiving) {
      FailWaiting(EndOfStream());
    }
    std::shared_ptr<Live> live = live_;
    std::shared_ptr<streamClient> self = std::move(self_);
    // The last reference may be this one, and with it the channel. A channel must not go on a
    // gRPC callback thread: releasing the process's last callback channel shuts down the queue
    // that this very thread serves. The executor lets it go; `this` is not touched after.
    auto held = std::make_shared<std::shared_ptr<streamClient>>(std::move(self));
    if (!rpc_->ctx_.Executor().Submit([held, live] {
          held->reset();
          live->Done();
        })) {
      held->reset();  // the executor stopped: nothing else could release it
      live->Done();
    }
  }

 private:
  // Once per stream, for streams that the heartbeat watches: the loss is this caller's to
  // report (the heartbeat stops and reports nothing more).
  bool TakeLoss() {
    if (runtimeID_.find("driver") != std::string::npos) return false;
    concurrency::Timer ticker;
    {
      std::lock_guard lock(hbMu_);
      if (hbStopped_) return false;
      hbStopped_ = true;
      ticker = std::move(ticker_);
    }
    (void)ticker.Stop();
    return true;
  }

  // On the executor: the instance's unfinished requests are answered and the instance goes
  // (as after lost heartbeats), then every request still waiting on the stream fails.
  void Lost() {
    bool closed = false;
    {
      std::lock_guard lock(mu_);
      closed = closed_;
    }
    if (!closed) {
      logger::GetLogger().Warnf("ins(%s) runtime(%s) stream ended by its peer, instance lost",
                                instanceID_, runtimeID_);
      rpc_->processHeartbeatLost(instanceID_, runtimeID_);
      // An ended stream serves nothing: it leaves the table unless the loss path replaced it.
      rpc_->dropEnded(runtimeID_, this);
    }
    FailWaiting(closed ? ClientClose() : EndOfStream());
  }

  // No answer can come any more: every waiting request gets err.
  void FailWaiting(const Error& err) {
    std::unordered_map<std::string_view, std::shared_ptr<Pending>> waiting;
    {
      std::unique_lock lock(cbMu_);
      waiting.swap(callbacks_);
    }
    for (auto& [id, pending] : waiting) pending->Complete(Fail(err));
  }

  void EndStream() {
    std::vector<std::string> unsentIDs;
    bool closed = false;
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      closed = closed_;
      for (auto& m : queue_) unsentIDs.push_back(m.Get().messageid());
      queue_.clear();
      ReleaseHoldLocked();
    }
    notFull_.notify_all();
    for (const auto& id : unsentIDs) FailRequest(id, closed ? ClientClose() : EndOfStream());
  }

  void ReleaseHoldLocked() {
    if (holdReleased_) return;
    holdReleased_ = true;
    ended_ = true;
    RemoveHold();  // not a reaction: gRPC schedules OnDone elsewhere
  }

  // Enters a request under its id; one that waited under the same id is dropped (unanswered).
  void Register(std::shared_ptr<Pending> pending) {
    std::unique_lock lock(cbMu_);
    auto [it, fresh] = callbacks_.try_emplace(pending->Id(), pending);
    if (!fresh) {
      // The key views the dropped request's id: the entry is made again under the new one.
      callbacks_.erase(it);
      callbacks_.emplace(pending->Id(), std::move(pending));
    }
  }

  void Forget(std::string_view id) {
    std::unique_lock lock(cbMu_);
    callbacks_.erase(id);
  }

  // A send failure: the waiting request gets the error; its entry stays.
  void FailRequest(std::string_view id, Error err) {
    std::shared_ptr<Pending> pending;
    {
      std::unique_lock lock(cbMu_);
      auto it = callbacks_.find(id);
      if (it == callbacks_.end()) return;
      pending = it->second;
    }
    pending->Complete(Fail(std::move(err)));
  }

  // ReceiveReactor.
  void Handle(StreamingMessage msg) {
    auto& log = logger::GetLogger();
    const auto kind = msg.body_case();
    if (IsAnswer(kind)) {
      std::shared_ptr<Pending> pending;
      {
        std::unique_lock lock(cbMu_);
        auto it = callbacks_.find(std::string_view(msg.messageid()));
        if (it != callbacks_.end()) {
          pending = std::move(it->second);
          callbacks_.erase(it);
        }
      }
      if (!pending) {
        log.Warnf("callback for msg(%s) send to ins(%s) runtime(%s) not found", msg.messageid(),
                  instanceID_, runtimeID_);
        return;
      }
      pending->Complete(std::move(msg));
      return;
    }
    if (IsRequest(kind)) {
      if (std::shared_ptr<AsyncStreamAdaptor> direct = rpc_->asyncAdaptor()) {
        std::weak_ptr<streamClient> weak = weak_from_this();
        StreamReply reply = [weak](StreamingMessage&& out) {
          if (auto self = weak.lock()) (void)self->Put(std::move(out), Space::kNoWait);
        };
        if ((*direct)(instanceID_, tenant_, msg, std::move(reply))) return;
      }
      std::shared_ptr<StreamAdaptor> adaptor = rpc_->adaptor();
      if (!adaptor) {
        log.Warnf("bus api stream adaptor was not registered");
        return;
      }
      auto request = std::make_shared<StreamingMessage>(std::move(msg));
      Submit([self = shared_from_this(), adaptor, request] {
        logger::GetLogger().Debugf("bus api stream received req message (%s) runtime(%s)",
                                   request->messageid(), self->runtimeID_);
        std::shared_ptr<StreamingMessage> reply =
            (*adaptor)(self->instanceID_, self->tenant_, std::move(*request));
        if (reply) (void)self->Put(std::move(*reply), Space::kNoWait);
      });
      return;
    }
    log.Warnf("errType rsp from ins(%s) runtime(%s)", instanceID_, runtimeID_);
  }

  // StartWrite serialises the message before it returns; the library orders that before the
  // write's OnWriteDone, after which writeBuf_ takes the next message. With `more`, the message
  // is written with the buffer hint: the transport keeps it until an unhinted write follows.
  void Write(const StreamingMessage* out, bool more = false) {
    ::grpc::WriteOptions options;
    if (more) options.set_buffer_hint();
    [[maybe_unused]] taskweave::common::grpcutil::LibraryOrderedScope ordered;
    StartWrite(out, options);
  }

  // Runs fn on the executor, counted as live work of the owning RuntimeStreamRPC.
  void Submit(std::function<void()> fn) {
    live_->Add();
    if (!rpc_->ctx_.Executor().Submit([live = live_, fn = std::move(fn)] {
          fn();
          live->Done();
        })) {
      live_->Done();
      logger::GetLogger().Warnf("ins(%s) runtime(%s): executor stopped, task dropped", instanceID_,
                                runtimeID_);
    }
  }

  // Heartbeat.
  void StartHeartbeat() {
    if (runtimeID_.find("driver") != std::string::npos) return;
    std::int64_t interval = rpc_->ctx_.MainConfig().RuntimeHeartbeatInterval;
    if (interval <= 0) {
      logger::GetLogger().Warnf("runtimeHeartbeatInterval %d is not positive, using 1000 ms",
                                interval);
      interval = 1000;
    }
    std::weak_ptr<streamClient> weak = weak_from_this();
    std::lock_guard lock(hbMu_);
    if (hbStopped_) return;
    ticker_ = rpc_->ctx_.Timers().Every(std::chrono::milliseconds(interval), [weak] {
      if (auto self = weak.lock()) self->Tick();
    });
  }

  void StopHeartbeat() {
    concurrency::Timer ticker;
    {
      std::lock_guard lock(hbMu_);
      if (hbStopped_) return;
      hbStopped_ = true;
      ticker = std::move(ticker_);
    }
    (void)ticker.Stop();
    if (runtimeID_.find("driver") == std::string::npos) {
      logger::GetLogger().Warnf("runtime health probe received stop signals");
    }
  }

  // On the timer thread: at most one heartbeat in flight; a tick that falls due meanwhile is
  // kept (one at most) and sent when the outcome is known.
  void Tick() {
    {
      std::lock_guard lock(hbMu_);
      if (hbStopped_) return;
      if (hbInFlight_) {
        hbTickPending_ = true;
        return;
      }
      hbInFlight_ = true;
      // Under the heartbeat's lock: once close() stopped it, no heartbeat work is handed out.
      Submit([self = shared_from_this()] { self->SendHeartbeat(); });
    }
  }

  void SendHeartbeat() {
    std::weak_ptr<streamClient> weak = weak_from_this();
    StreamingMessage msg;
    msg.set_messageid(newRequestID());
    msg.mutable_heartbeatreq();
    auto pending = std::make_shared<CallbackPending>(
        msg.messageid(), [weak](Result<StreamingMessage> outcome) {
          auto self = weak.lock();
          if (!self) return;
          // A heartbeat that failed with the stream's end (its write, or its queueing, came
          // after the end) counts nothing: the stream's own end reports the loss once.
          if (!outcome && IsEndOfStream(outcome.error())) return;
          Status st = outcome ? Ok() : Status(Fail(std::move(outcome).error()));
          std::lock_guard lock(self->hbMu_);
          if (self->hbStopped_) return;
          self->Submit([self, st] { self->HeartbeatOutcome(st); });
        });
    std::chrono::nanoseconds wait;
    {
      std::lock_guard lock(hbMu_);
      wait = hbWait_;
    }
    Register(pending);
    if (Status put = Put(std::move(msg)); !put) {
      Forget(pending->Id());
      pending->Complete(Fail(put.error()));
      return;
    }
    pending->Arm(rpc_->ctx_.Timers().After(wait, [pending, wait] {
      logger::GetLogger().Warnf("recv timeout after %v", Seconds(wait));
      pending->Complete(Fail(RecvTimeout()));
    }));
  }

  void HeartbeatOutcome(const Status& outcome) {
    auto& log = logger::GetLogger();
    const auto [code, isStatus] = IsUnavailable(outcome);
    bool lost = false;
    bool again = false;
    {
      std::lock_guard lock(hbMu_);
      if (hbStopped_) return;
      if (!isStatus) {
        hbCount_ = 0;
        hbWait_ = rpc_->settings_.heartbeatWait;
      } else {
        ++hbCount_;
        log.Warnf("instance(%s:%s) code:%s unavailable: %d", instanceID_, runtimeID_,
                  outcome.error(), hbCount_);
        if (code == 4) hbWait_ = rpc_->settings_.heartbeatWait * (hbCount_ + 1);
      }
      if (hbCount_ >= rpc_->settings_.heartbeatThreshold) {
        lost = true;
        hbStopped_ = true;
        (void)ticker_.Stop();
      } else {
        hbInFlight_ = hbTickPending_;
        again = hbTickPending_;
        hbTickPending_ = false;
      }
    }
    if (lost) {
      log.Warnf("instance(%s:%s) unavailable count reach threshold, need to be recovered",
                instanceID_, runtimeID_);
      rpc_->processHeartbeatLost(instanceID_, runtimeID_);
      return;
    }
    if (again) SendHeartbeat();
  }

  RuntimeStreamRPC* const rpc_;
  const std::shared_ptr<Live> live_;
  const ClientConn conn_;
  const std::unique_ptr<::runtime_rpc::RuntimeRPC::Stub> stub_;
  ::grpc::ClientContext context_;
  const std::string runtimeID_;
  const std::string instanceID_;
  const std::string tenant_;
  const bool isDriver_;
  const std::size_t capacity_;

  std::shared_ptr<streamClient> self_;  // the reactor lives until OnDone
  std::atomic<bool> receiveFlag_{false};
  StreamingMessage readBuf_;

  std::mutex mu_;  // the send side
  std::condition_variable notFull_;
  std::deque<Outgoing> queue_;
  Outgoing writeBuf_;  // the write outstanding
  bool writing_ = false;
  bool ended_ = false;  // no more writes can start
  bool closed_ = false;
  bool holdReleased_ = false;

  mutable std::shared_mutex cbMu_;  // streamCallback
  // Keyed by views of the requests' own ids (Pending::Id), which live as long as the entries.
  std::unordered_map<std::string_view, std::shared_ptr<Pending>> callbacks_;

  std::mutex hbMu_;  // the heartbeat's state
  concurrency::Timer ticker_;
  bool hbStopped_ = false;
  bool hbInFlight_ = false;
  bool hbTickPending_ = false;
  int hbCount_ = 0;
  std::chrono::nanoseconds hbWait_;
};

std::string newRequestID() {
  // Built in place: one allocation for the whole id.
  constexpr std::string_view kPrefix = "stream-core-";
  std::string id;
  id.reserve(kPrefix.size() + 36);
  id.append(kPrefix);
  taskweave::common::utils::AppendUniqueID(id);
  return id;
}

RuntimeStreamRPC::RuntimeStreamRPC(common::BusContext& ctx, StreamSettings settings)
    : ctx_(ctx), settings_(settings), live_(std::make_shared<Live>()) {}

RuntimeStreamRPC::~RuntimeStreamRPC() { Stop(); }

void RuntimeStreamRPC::Stop() {
  std::unordered_map<std::string, std::shared_ptr<streamClient>> clients;
  {
    std::unique_lock lock(mutex_);
    stopped_ = true;
    clients.swap(clients_);
  }
  for (auto& [id, client] : clients) client->close();
  clients.clear();
  live_->WaitZero();
}

std::shared_ptr<RuntimeStreamRPC::streamClient> RuntimeStreamRPC::Find(
    const std::string& runtimeID) const {
  std::shared_lock lock(mutex_);
  auto it = clients_.find(runtimeID);
  return it == clients_.end() ? nullptr : it->second;
}

Result<StreamingMessage> RuntimeStreamRPC::Request(const std::string& runtimeID,
                                                   StreamingMessage msg,
                                                   std::chrono::nanoseconds wait) {
  auto client = Find(runtimeID);
  if (!client) return Fail(gofmt::Sprintf("no client for runtime(%s) found", runtimeID));
  return client->Send(std::move(msg), wait);
}

void RuntimeStreamRPC::RequestAsync(const std::string& runtimeID, Outgoing msg,
                                    std::chrono::nanoseconds wait,
                                    std::function<void(Result<StreamingMessage>)> done) {
  auto client = Find(runtimeID);
  if (!client) {
    done(Fail(gofmt::Sprintf("no client for runtime(%s) found", runtimeID)));
    return;
  }
  client->SendAsync(std::move(msg), wait, std::move(done));
}

void RuntimeRPC::CallAsync(const std::string& runtimeID, rs::CallRequest&& req, OptFuncs opts,
                           CallDone done) {
  done(Call(runtimeID, std::move(req), std::move(opts)));
}

void RuntimeRPC::NotifyResultAsync(const std::string& runtimeID, const rs::NotifyRequest& req,
                                   OptFuncs opts, NotifyDone done) {
  done(NotifyResult(runtimeID, req, std::move(opts)));
}

void RuntimeRPC::CallAsync(const std::string& runtimeID, ArenaMessage&& call, OptFuncs opts,
                           CallDone done) {
  CallAsync(runtimeID, rs::CallRequest(call.Get().callreq()), opts, std::move(done));
}

void RuntimeStreamRPC::CallAsync(const std::string& runtimeID, rs::CallRequest&& req, OptFuncs opts,
                                 CallDone done) {
  StreamingMessage msg;
  *msg.mutable_callreq() = std::move(req);  // same arena (none): the fields are swapped in
  callAsync(runtimeID, std::move(msg), getOption(ctx_, opts), std::move(done), true);
}

void RuntimeStreamRPC::CallAsync(const std::string& runtimeID, ArenaMessage&& call, OptFuncs opts,
                                 CallDone done) {
  callAsync(runtimeID, std::move(call), getOption(ctx_, opts), std::move(done), true);
}

void RuntimeStreamRPC::callAsync(const std::string& runtimeID, Outgoing out, option o,
                                 CallDone done, bool mayAwait) {
  auto& log = logger::GetLogger();
  auto client = Find(runtimeID);
  if (!client && mayAwait) {
    // A new instance's first call can come while the stream to its runtime is being opened (the
    // route is seen and the runtime dialled a moment before): it goes on when that ends.
    std::unique_lock lock(connectMu_);
    if (connecting_.count(runtimeID) != 0) {
      auto held = std::make_shared<Outgoing>(std::move(out));
      awaitingConnect_[runtimeID].push_back([this, runtimeID, held, o, done = std::move(done)] {
        callAsync(runtimeID, std::move(*held), o, done, false);
      });
      return;
    }
    lock.unlock();
    client = Find(runtimeID);  // connected meanwhile
  }
  if (!client) {
    done(Fail(gofmt::Sprintf("no client for runtime(%s) found", runtimeID)));
    return;
  }
  StreamingMessage& msg = out.Get();
  msg.set_messageid(newRequestID());
  const rs::CallRequest& call = msg.callreq();
  std::string requestID = call.requestid();
  auto handler = unfinished();
  if (handler) {
    handler->RecordUnfinishedReq(requestID, call.senderid(), o.dstInstanceID);
  } else {
    log.Warnf("cannot record unfinished request %s, recorder is nil", requestID);
  }
  client->SendAsync(
      std::move(out), o.timeOut,
      [handler, requestID = std::move(requestID), dst = std::move(o.dstInstanceID), runtimeID,
       done = std::move(done)](Result<StreamingMessage> answer) {
        auto clean = [&] {
          if (handler) {
            handler->CleanUnfinishedReq(requestID, dst);
          } else {
            logger::GetLogger().Warnf("cannot clean unfinished request %s, cleaner is nil",
                                      requestID);
          }
        };
        if (!answer) {
          clean();
          done(Fail(std::move(answer).error()));
          return;
        }
        if (!answer->has_callrsp()) {
          clean();
          done(Fail(gofmt::Sprintf("create call to dst(%s) return type error", runtimeID)));
          return;
        }
        done(std::move(*answer->mutable_callrsp()));
      });
}

void RuntimeStreamRPC::NotifyResultAsync(const std::string& runtimeID, const rs::NotifyRequest& req,
                                         OptFuncs opts, NotifyDone done) {
  NotifyResultAsync(runtimeID, rs::NotifyRequest(req), std::move(opts), std::move(done));
}

void RuntimeStreamRPC::NotifyResultAsync(const std::string& runtimeID, rs::NotifyRequest&& req,
                                         OptFuncs opts, NotifyDone done) {
  StreamingMessage msg;
  *msg.mutable_notifyreq() = std::move(req);  // same arena (none): the fields are swapped in
  notifyResultAsync(runtimeID, std::move(msg), getOption(ctx_, opts), std::move(done));
}

void RuntimeStreamRPC::NotifyResultAsync(const std::string& runtimeID, ArenaMessage&& notify,
                                         OptFuncs opts, NotifyDone done) {
  notifyResultAsync(runtimeID, std::move(notify), getOption(ctx_, opts), std::move(done));
}

void RuntimeStreamRPC::notifyResultAsync(const std::string& runtimeID, Outgoing msg,
                                         const option& o, NotifyDone done) {
  msg.Get().set_messageid(newRequestID());
  RequestAsync(runtimeID, std::move(msg), o.timeOut,
               [runtimeID, done = std::move(done)](Result<StreamingMessage> answer) {
                 if (!answer) {
                   done(Fail(std::move(answer).error()));
                 } else if (!answer->has_notifyrsp()) {
                   done(Fail(gofmt::Sprintf("notify to dst(%s) return type error", runtimeID)));
                 } else {
                   done(std::move(*answer->mutable_notifyrsp()));
                 }
               });
}

namespace {

// The request operations other than Call: wrap, send, wait, take the expected answer.
template <class Rsp>
Result<Rsp> Typed(Result<StreamingMessage> answer, bool (StreamingMessage::*has)() const,
                  Rsp* (StreamingMessage::*take)(), std::string_view typeError,
                  const std::string& runtimeID) {
  if (!answer) return Fail(std::move(answer).error());
  if (!((*answer).*has)()) return Fail(gofmt::Sprintf(typeError, runtimeID));
  return std::move(*((*answer).*take)());
}

}  // namespace

Result<rs::CallResponse> RuntimeRPC::Call(const std::string& runtimeID, rs::CallRequest&& req,
                                          OptFuncs opts) {
  return Call(runtimeID, static_cast<const rs::CallRequest&>(req), std::move(opts));
}

Result<rs::CallResponse> RuntimeStreamRPC::Call(const std::string& runtimeID,
                                                const rs::CallRequest& req, OptFuncs opts) {
  StreamingMessage msg;
  *msg.mutable_callreq() = req;
  return SendCall(runtimeID, std::move(msg), std::move(opts));
}

Result<rs::CallResponse> RuntimeStreamRPC::Call(const std::string& runtimeID, rs::CallRequest&& req,
                                                OptFuncs opts) {
  StreamingMessage msg;
  *msg.mutable_callreq() = std::move(req);  // same arena (none): the fields are swapped in
  return SendCall(runtimeID, std::move(msg), std::move(opts));
}

Result<rs::CallResponse> RuntimeStreamRPC::SendCall(const std::string& runtimeID,
                                                    StreamingMessage msg, OptFuncs opts) {
  auto& log = logger::GetLogger();
  const option o = getOption(ctx_, std::move(opts));
  auto client = Find(runtimeID);
  if (!client) return Fail(gofmt::Sprintf("no client for runtime(%s) found", runtimeID));
  msg.set_messageid(newRequestID());
  const rs::CallRequest& req = msg.callreq();
  // The IDs outlive the message, which the send takes.
  const std::string requestID = req.requestid();
  auto handler = unfinished();
  if (handler) {
    handler->RecordUnfinishedReq(requestID, req.senderid(), o.dstInstanceID);
  } else {
    log.Warnf("cannot record unfinished request %s, recorder is nil", requestID);
  }
  auto clean = [&] {
    if (handler) {
      handler->CleanUnfinishedReq(requestID, o.dstInstanceID);
    } else {
      log.Warnf("cannot clean unfinished request %s, cleaner is nil", requestID);
    }
  };
  auto answer = client->Send(std::move(msg), o.timeOut);
  if (!answer) {
    clean();
    return Fail(std::move(answer).error());
  }
  if (!answer->has_callrsp()) {
    clean();
    return Fail(gofmt::Sprintf("create call to dst(%s) return type error", runtimeID));
  }
  return std::move(*answer->mutable_callrsp());
}

Result<rs::NotifyResponse> RuntimeStreamRPC::NotifyResult(const std::string& runtimeID,
                                                          const rs::NotifyRequest& req,
                                                          OptFuncs opts) {
  const option o = getOption(ctx_, opts);
  StreamingMessage msg;
  msg.set_messageid(newRequestID());
  *msg.mutable_notifyreq() = req;
  return Typed(Request(runtimeID, std::move(msg), o.timeOut), &StreamingMessage::has_notifyrsp,
               &StreamingMessage::mutable_notifyrsp, "notify to dst(%s) return type error",
               runtimeID);
}

Result<rs::CheckpointResponse> RuntimeStreamRPC::Checkpoint(const std::string& runtimeID,
                                                            const rs::CheckpointRequest& req,
                                                            OptFuncs opts) {
  const option o = getOption(ctx_, opts);
  StreamingMessage msg;
  msg.set_messageid(newRequestID());
  *msg.mutable_checkpointreq() = req;
  return Typed(Request(runtimeID, std::move(msg), o.timeOut), &StreamingMessage::has_checkpointrsp,
               &StreamingMessage::mutable_checkpointrsp, "checkpoint to dst(%s) returns type error",
               runtimeID);
}

Result<rs::RecoverResponse> RuntimeStreamRPC::Recover(const std::string& runtimeID,
                                                      const rs::RecoverRequest& req,
                                                      OptFuncs opts) {
  const option o = getOption(ctx_, opts);
  StreamingMessage msg;
  msg.set_messageid(newRequestID());
  *msg.mutable_recoverreq() = req;
  return Typed(Request(runtimeID, std::move(msg), o.timeOut), &StreamingMessage::has_recoverrsp,
               &StreamingMessage::mutable_recoverrsp, "recover to dst(%s) returns type error",
               runtimeID);
}

Result<rs::ShutdownResponse> RuntimeStreamRPC::Shutdown(const std::string& runtimeID,
                                                        const rs::ShutdownRequest& req) {
  StreamingMessage msg;
  msg.set_messageid(newRequestID());
  *msg.mutable_shutdownreq() = req;
  const auto grace = std::chrono::seconds(
      std::min<std::uint64_t>(req.graceperiodsecond(), std::uint64_t{1} << 32));
  return Typed(Request(runtimeID, std::move(msg), grace), &StreamingMessage::has_shutdownrsp,
               &StreamingMessage::mutable_shutdownrsp, "shutdown to dst(%s) returns type error",
               runtimeID);
}

Result<rs::SignalResponse> RuntimeStreamRPC::Signal(const std::string& runtimeID,
                                                    const rs::SignalRequest& req, OptFuncs opts) {
  const option o = getOption(ctx_, opts);
  StreamingMessage msg;
  msg.set_messageid(newRequestID());
  *msg.mutable_signalreq() = req;
  return Typed(Request(runtimeID, std::move(msg), o.timeOut), &StreamingMessage::has_signalrsp,
               &StreamingMessage::mutable_signalrsp, "signal to dst(%s) return type error",
               runtimeID);
}

Result<rs::GracefulExitResponse> RuntimeStreamRPC::GracefulExit(const std::string&,
                                                                const rs::GracefulExitRequest&) {
  return rs::GracefulExitResponse();
}

void RuntimeStreamRPC::ClearFrontendConnect(const std::string& runtimeID,
                                            const std::function<void()>& action) {
  std::shared_lock lock(mutex_);
  if (clients_.find(runtimeID) == clients_.end() && action) action();
}

void RuntimeStreamRPC::Close(const std::string& runtimeID) { closeClient(runtimeID); }

void RuntimeStreamRPC::closeClient(const std::string& runtimeID) {
  logger::GetLogger().Infof("close client of runtimeID: %s", runtimeID);
  std::shared_ptr<streamClient> client;
  {
    std::unique_lock lock(mutex_);
    auto it = clients_.find(runtimeID);
    if (it == clients_.end()) return;
    client = std::move(it->second);
    clients_.erase(it);
  }
  client->close();  // after the lock: the calls it fails may come back here
}

void RuntimeStreamRPC::SendAndClose(const std::string& runtimeID, StreamingMessage last,
                                    std::chrono::nanoseconds wait) {
  auto client = Find(runtimeID);
  if (!client) return;
  if (client->Put(std::move(last))) {
    client->WaitWritten(Clock::now() + std::chrono::duration_cast<Clock::duration>(wait));
  }
  logger::GetLogger().Infof("close client of runtimeID: %s", runtimeID);
  {
    std::unique_lock lock(mutex_);
    auto it = clients_.find(runtimeID);
    if (it == clients_.end() || it->second != client) return;  // closed or replaced meanwhile
    clients_.erase(it);
  }
  client->close();
}

void RuntimeStreamRPC::dropEnded(const std::string& runtimeID, const streamClient* client) {
  std::shared_ptr<streamClient> ended;  // let go after the lock
  std::unique_lock lock(mutex_);
  auto it = clients_.find(runtimeID);
  if (it == clients_.end() || it->second.get() != client) return;
  ended = std::move(it->second);
  clients_.erase(it);
}

void RuntimeStreamRPC::closeDriver(const std::string& instanceID) {
  logger::GetLogger().Infof("driver %s disconnection", instanceID);
  Close(instanceID);
  std::shared_ptr<DriverDisconnectionCallback> cb = driverDisconnection_.load();
  if (cb && *cb) (*cb)(instanceID);
}

Status RuntimeStreamRPC::Connect(const std::string& runtimeID, const std::string& instanceID,
                                 const std::string& tenant, const Address& addr) {
  auto& log = logger::GetLogger();
  auto exists = [&] {
    if (!Find(runtimeID)) return false;
    log.Warnf("client of runtime(%s) ins(%s) already exists", runtimeID, instanceID);
    return true;
  };
  if (exists()) return Ok();
  // Concurrent Connect calls for one runtime id dial once and share the outcome.
  concurrency::OneShot<Status> outcome;
  {
    std::unique_lock lock(connectMu_);
    if (auto it = connecting_.find(runtimeID); it != connecting_.end()) {
      auto other = it->second;
      lock.unlock();
      return other.Wait();
    }
    connecting_.emplace(runtimeID, outcome);
  }
  auto connect = [&]() -> Status {
    if (exists()) return Ok();
    const auto tls = ctx_.MainConfig().MutualTLSConfig.value_or(MutualTLSConfig{});
    auto conn = NewClientConnection(settings_.dialTimeout, addr.IP + ":" + addr.Port, tls);
    if (!conn) {
      log.Errorf("create connection to (%v) ins(%s) runtime(%s) failed! err(%s)", AddressText(addr),
                 instanceID, runtimeID, conn.error());
      return Fail(std::move(conn).error());
    }
    auto client = std::make_shared<streamClient>(this, *conn, runtimeID, instanceID, tenant);
    client->Start();
    std::unique_lock lock(mutex_);
    if (stopped_) {
      lock.unlock();
      client->close();
      return Fail(std::string("the runtime stream client is stopped"));
    }
    clients_[runtimeID] = std::move(client);
    return Ok();
  };
  Status st = connect();
  std::vector<std::function<void()>> awaiting;
  {
    std::lock_guard lock(connectMu_);
    connecting_.erase(runtimeID);
    if (auto it = awaitingConnect_.find(runtimeID); it != awaitingConnect_.end()) {
      awaiting = std::move(it->second);
      awaitingConnect_.erase(it);
    }
  }
  outcome.Set(st);
  for (auto& call : awaiting) call();
  return st;
}

taskweave::common::grpcconn::ClientConn RuntimeStreamRPC::GetConnect(const std::string& runtimeID) {
  auto client = Find(runtimeID);
  return client ? client->conn() : nullptr;
}

void RuntimeStreamRPC::processHeartbeatLost(const std::string& instanceID,
                                            const std::string& runtimeID) {
  auto& log = logger::GetLogger();
  Status outcome = Ok();
  auto handler = unfinished();
  if (!handler) {
    log.Warnf("cannot process instance %s heartbeat lost, processor is nil", instanceID);
  } else {
    log.Warnf("%s:runtime(%s) lost heartbeat, going to callback", instanceID, runtimeID);
    auto exception = handler->QueryUnfinishedReqException(runtimeID);
    if (!exception) {
      handler->ProcessUnfinishedReq(
          instanceID, common::ERR_REQUEST_BETWEEN_RUNTIME_BUS,
          gofmt::Sprintf("err(%s) may be caused by instance(%s) unknown error or deletion",
                         "ERR_REQUEST_BETWEEN_RUNTIME_BUS", instanceID));
      outcome = Fail(std::move(exception).error());
    } else {
      handler->ProcessUnfinishedReq(instanceID, common::ERR_USER_FUNCTION_EXCEPTION, *exception);
    }
  }
  std::shared_ptr<RecoverCallback> recover = recoverCallback_.load();
  std::shared_ptr<ExitCallback> exit = exitCallback_.load();
  if (!outcome && ctx_.MainConfig().RecoverEnable && recover && *recover) {
    Close(runtimeID);
    (*recover)(instanceID);
    return;
  }
  if (exit && *exit) (*exit)(instanceID);
}

void RuntimeStreamRPC::RegisterDriverDisconnection(DriverDisconnectionCallback cb) {
  driverDisconnection_.store(std::make_shared<DriverDisconnectionCallback>(std::move(cb)));
}
void RuntimeStreamRPC::RegisterExitCallback(ExitCallback cb) {
  exitCallback_.store(std::make_shared<ExitCallback>(std::move(cb)));
}
void RuntimeStreamRPC::RegisterRecoverCallback(RecoverCallback cb) {
  recoverCallback_.store(std::make_shared<RecoverCallback>(std::move(cb)));
}
void RuntimeStreamRPC::SetStreamAdaptor(StreamAdaptor adaptor) {
  adaptor_.store(adaptor ? std::make_shared<StreamAdaptor>(std::move(adaptor)) : nullptr);
}
void RuntimeStreamRPC::SetUnfinishedReqHandler(std::shared_ptr<UnfinishedReqHandler> handler) {
  unfinished_.store(std::move(handler));
}
std::shared_ptr<StreamAdaptor> RuntimeStreamRPC::adaptor() const { return adaptor_.load(); }

void RuntimeStreamRPC::SetAsyncStreamAdaptor(AsyncStreamAdaptor adaptor) {
  asyncAdaptor_.store(adaptor ? std::make_shared<AsyncStreamAdaptor>(std::move(adaptor)) : nullptr);
}

std::shared_ptr<AsyncStreamAdaptor> RuntimeStreamRPC::asyncAdaptor() const {
  return asyncAdaptor_.load();
}
std::shared_ptr<UnfinishedReqHandler> RuntimeStreamRPC::unfinished() const {
  return unfinished_.load();
}

std::size_t RuntimeStreamRPC::Streams() const {
  std::shared_lock lock(mutex_);
  return clients_.size();
}

std::size_t RuntimeStreamRPC::PendingRequests(const std::string& runtimeID) const {
  auto client = Find(runtimeID);
  return client ? client->PendingCount() : 0;
}

RuntimeStreamRPC& GetRuntimeStreamRPC() {
  static RuntimeStreamRPC* rpc = new RuntimeStreamRPC(common::BusContext::Process());
  return *rpc;
}

}  // namespace taskweave::functionbus::bus::grpc::client
